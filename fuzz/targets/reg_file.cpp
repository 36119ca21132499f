// The registry file reader: parsing, applying the edits to a hive and writing it back; the
// written text must parse again to the same hive, and loading gives that hive too. Then the same
// bytes through the host registry's import into a fresh registry file.
#include "platform/reg_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/fuzz_host.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::PrepareRoot(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace rf = host::regfile;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<rf::Edit> edits;
    std::string error;
    // The hive file's loader (which reads values when they are first used) accepts what a
    // strict parse accepts and gives the same hive.
    rf::Hive loaded;
    std::string load_error;
    bool loads = rf::Load(bytes, "fuzz", loaded, load_error);
    if (rf::Parse(bytes, "fuzz", edits, error)) {
        rf::Hive hive;
        for (const auto& e : edits) hive.Apply(e);
        std::string text = hive.Write();
        if (!loads || loaded.Write() != text) std::abort();
        std::vector<rf::Edit> again;
        if (!rf::Parse(text, "again", again, error)) std::abort();
        rf::Hive second;
        for (const auto& e : again) second.Apply(e);
        if (second.Write() != text) std::abort();
    } else if (loads) {
        std::abort();
    }
    if (rf::Utf16leToUtf8(rf::Utf8ToUtf16le(bytes)) != bytes) std::abort();

    std::string importError;
    host::RegImportText(bytes, "fuzz", importError);
    std::string exported;
    host::RegExportText("", exported);
    std::remove(fuzzhost::At("registry.reg").c_str());
    return 0;
}
