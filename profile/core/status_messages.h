// The fixed message of every profile status code.
#pragma once

namespace tsl {

// Number of codes that have a message of their own.
inline constexpr int kStatusMessageCount = 383;

// The message of a library failure code (-2383 to -2000), or nullptr for any code without an
// entry of its own (0, positive codes, codes outside that range and -2153).
const char* StatusMessageText(int code);

}  // namespace tsl
