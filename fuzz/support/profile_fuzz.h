// Shared by the targets that fuzz the profiles document: where the document lives in the fuzz
// host root, and writing the fuzzed bytes there.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "support/fuzz_host.h"

namespace fuzzhost {

inline constexpr const char* kDataRoot = "C:\\ProgramData\\Norvane\\Tessel";
inline constexpr const char* kDocPath = "C:\\ProgramData\\Norvane\\Tessel\\TSLProfiles.xml";

inline std::string DocFile() { return At("drives/c/ProgramData/Norvane/Tessel/TSLProfiles.xml"); }

// The file's bytes; "<missing>" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace fuzzhost
