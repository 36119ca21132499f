// In-place string edits and the integer test.
#include <cctype>
#include <cstring>

#include "tsc_runtime.h"

namespace {
// The cast to unsigned char keeps bytes above 127 from reaching isspace as negative values, which
// the C library leaves undefined.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
}  // namespace

void tsc_trim_spaces(char* text) {
    if (text == nullptr || *text == '\0') return;
    // The trailing blanks go first, so the leading scan stops at the new end. For "  ab ", end
    // becomes 4 and start 2, and memmove copies the three bytes "ab\0".
    std::size_t end = std::strlen(text);
    while (end > 0 && IsSpace(text[end - 1])) --end;
    text[end] = '\0';
    std::size_t start = 0;
    while (start < end && IsSpace(text[start])) ++start;
    if (start > 0) std::memmove(text, text + start, end - start + 1);
}

int tsc_lowercase(char* text) {
    if (text == nullptr) return 0;
    // The count that is returned is the string's length.
    int n = 0;
    for (; text[n] != '\0'; ++n)
        text[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[n])));
    return n;
}

int tsc_uppercase(char* text) {
    if (text == nullptr) return 0;
    int n = 0;
    for (; text[n] != '\0'; ++n)
        text[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[n])));
    return n;
}

int tsc_is_int(const char* text) {
    if (text == nullptr) return 0;
    // An empty string passes and yields 1; a sign or a blank yields 0.
    for (; *text != '\0'; ++text)
        if (*text < '0' || *text > '9') return 0;
    return 1;
}
