// The IPC server's request decoder and its answers. The input is a sequence of messages, each
// a length byte followed by that many bytes; every one that decodes is answered by a server
// table of the fuzz host root for one registered client. The table is emptied after each input.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "runtime/ipc_protocol.h"
#include "support/fuzz_host.h"
#include "tessel/ipcd/table_server.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::PrepareRoot(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ipcd::TableServer table;
    if (!table.Open().empty()) std::abort();
    int32_t client = table.AddProcess(::getpid());
    if (client < 0) std::abort();
    size_t at = 0;
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        tsc::ipc::Request request;
        if (tsc::ipc::DecodeRequest(data + at, n, &request)) {
            if (n != 4 + 4 * static_cast<size_t>(tsc::ipc::PayloadFields(request.code)))
                std::abort();
            if (request.code != tsc::ipc::kHello) table.Handle(request, client);
        }
        at += n;
    }
    table.RemoveProcess(client);
    table.Close();
    return 0;
}
