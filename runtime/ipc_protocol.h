// The messages between a client and the IPC server. A request is the 32-bit request code and
// its 32-bit payload fields; a reply is the reply code 101 and an 8-byte payload. Both travel
// as single datagrams of a sequenced-packet socket, so a message arrives whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tsc::ipc {

enum RequestCode : int32_t {
    kCreateQueue = 1,       // client
    kDeleteQueue = 2,       // client, queue
    kOpenQueueRead = 3,     // client, queue; 0 when the client may open the queue by name
    kOpenQueueWrite = 4,    // client, queue; 0 when the client may open the queue by name
    kCreateSemaphore = 11,  // client
    kDeleteSemaphore = 12,  // client, semaphore
    kCreateSegment = 21,    // client, size
    kDeleteSegment = 22,    // client, segment
    kHello = 90,            // 0; answers the client identifier and the server's process id
};

inline constexpr int32_t kReplyCode = 101;
inline constexpr size_t kMaxMessage = 256;
inline constexpr size_t kReplySize = 12;
inline constexpr size_t kMaxRequestSize = 12;

struct Request {
    int32_t code = 0;
    int32_t client = 0;
    int32_t arg = 0;  // second payload field, 0 when the request has none
};

struct Reply {
    int32_t first = 0;   // result: identifier, 0, or a negated error code
    int32_t second = 0;  // hello: the server's process id; queue handles: 0 or -1
};

// Number of 32-bit payload fields of a request code, -1 for an unknown code.
int PayloadFields(int32_t code);

// Writes the request into out (at least kMaxRequestSize bytes); returns its size.
size_t EncodeRequest(const Request& request, uint8_t* out);
// Accepts exactly 4 + 4 * PayloadFields(code) bytes with a known code; false otherwise.
bool DecodeRequest(const uint8_t* data, size_t size, Request* out);

// Writes the reply into out (kReplySize bytes).
void EncodeReply(const Reply& reply, uint8_t* out);
// Accepts exactly kReplySize bytes that begin with the reply code.
bool DecodeReply(const uint8_t* data, size_t size, Reply* out);

}  // namespace tsc::ipc
