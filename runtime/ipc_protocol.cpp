/*
 * Converts requests and replies to and from the bytes of one datagram, every field a 32-bit word
 * that Put writes little-endian and Get reads back. PayloadFields gives each request code's field
 * count, and both encoder and decoder size messages from it. Encoders trust the caller's buffer
 * size; decoders check size and code and write *out only on success.
 */
#include "runtime/ipc_protocol.h"

#include <cstring>

namespace tsc::ipc {
namespace {

void Put(uint8_t* out, int32_t v) {
    // Going through uint32_t keeps the shifts defined for negative values; -1 becomes four 0xFF
    // bytes.
    uint32_t u = static_cast<uint32_t>(v);
    out[0] = static_cast<uint8_t>(u);
    out[1] = static_cast<uint8_t>(u >> 8);
    out[2] = static_cast<uint8_t>(u >> 16);
    out[3] = static_cast<uint8_t>(u >> 24);
}

int32_t Get(const uint8_t* in) {
    uint32_t u =
        uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
    return static_cast<int32_t>(u);
}

}  // namespace

int PayloadFields(int32_t code) {
    switch (code) {
        case kCreateQueue:
        case kCreateSemaphore:
        case kHello:
            return 1;
        case kDeleteQueue:
        case kOpenQueueRead:
        case kOpenQueueWrite:
        case kDeleteSemaphore:
        case kCreateSegment:
        case kDeleteSegment:
            return 2;
        default:
            return -1;
    }
}

size_t EncodeRequest(const Request& request, uint8_t* out) {
    int fields = PayloadFields(request.code);
    // An unknown code is still written as 12 bytes, which DecodeRequest then rejects because
    // PayloadFields returns -1 for it.
    if (fields < 0) fields = 2;
    Put(out, request.code);
    Put(out + 4, request.client);
    if (fields == 2) Put(out + 8, request.arg);
    // For example, kHello gives 4 + 4 * 1 = 8 bytes and kDeleteQueue gives 12.
    return 4 + 4 * static_cast<size_t>(fields);
}

bool DecodeRequest(const uint8_t* data, size_t size, Request* out) {
    if (data == nullptr || out == nullptr || size < 4) return false;
    int32_t code = Get(data);
    int fields = PayloadFields(code);
    // The size must match exactly: an 8-byte kDeleteQueue or a 12-byte kHello is refused.
    if (fields < 0 || size != 4 + 4 * static_cast<size_t>(fields)) return false;
    Request r;
    r.code = code;
    r.client = Get(data + 4);
    r.arg = fields == 2 ? Get(data + 8) : 0;
    *out = r;
    return true;
}

void EncodeReply(const Reply& reply, uint8_t* out) {
    Put(out, kReplyCode);
    Put(out + 4, reply.first);
    Put(out + 8, reply.second);
}

bool DecodeReply(const uint8_t* data, size_t size, Reply* out) {
    if (data == nullptr || out == nullptr || size != kReplySize) return false;
    if (Get(data) != kReplyCode) return false;
    out->first = Get(data + 4);
    out->second = Get(data + 8);
    return true;
}

}  // namespace tsc::ipc
