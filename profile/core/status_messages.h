// The fixed message of every profile status code.
#pragma once

#include <cstdint>
#include <string>

namespace tsl {

// Number of codes that have a message of their own.
inline constexpr int kStatusMessageCount = 383;

// The message of a library failure code (-2383 to -2000), or nullptr for any code without an
// entry of its own (0, positive codes, codes outside that range and -2153).
const char* StatusMessageText(int code);

// The message GetTSLProfileErrorMessage hands out for any code: "No error." for 0, the code's
// own message, or "unknown error = <code>".
std::string StatusMessage(int32_t code);

}  // namespace tsl
