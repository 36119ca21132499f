// Option parsing and the wildcard matcher for names.
//
// The option variables are the C library's own (declared in tsc_runtime.h exactly as in
// <unistd.h>): this library defines no copies, so that a program, the C library's getopt and
// tsc_getopt see one variable of each name, however the library was loaded. A copy of its own
// would carry the library's symbol version, and a versioned definition is not the C library's
// variable to the dynamic linker: the program and getopt would then see one, tsc_getopt the
// other.
#include <cstring>

#include "tsc_runtime.h"

int tsc_getopt(int argc, char* const argv[], const char* optstring) {
    if (tsc_win_setup() != 0) return -1;
    if (argv == nullptr || optind < 0 || optind >= argc) return -1;
    char* arg = argv[optind];
    if (arg == nullptr) return -1;  // a vector shorter than argc

    int result = '?';
    const char letter = arg[0] == '-' ? arg[1] : '\0';
    // A lone "-" (letter NUL) and ':' are never option letters.
    const char* option = (letter != '\0' && letter != ':' && optstring != nullptr)
                             ? std::strchr(optstring, letter)
                             : nullptr;
    if (option != nullptr) {
        if (option[1] != ':') {
            result = static_cast<unsigned char>(letter);
        } else if (arg[2] != '\0') {
            optarg = arg + 2;
            result = static_cast<unsigned char>(letter);
        } else if (optind + 1 < argc && argv[optind + 1] != nullptr) {
            ++optind;
            optarg = argv[optind];
            result = static_cast<unsigned char>(letter);
        }
    }
    ++optind;
    return result;
}

// Single-star backtracking: on a mismatch the most recent star absorbs one more character and
// the pattern after it is tried again. The text may end at its end or at a blank after the
// matched part; a pattern that runs out elsewhere also backtracks to the star.
int tsc_wild_match(const char* pattern, const char* text) {
    if (pattern == nullptr || text == nullptr) return 0;

    const char* p = pattern;
    const char* t = text;
    const char* star_pattern = nullptr;  // the pattern just after the last star run
    const char* star_text = nullptr;     // where the text after that star run starts

    for (;;) {
        if (*p == '*') {
            // A run of stars is one star; a '?' inside the run adds no requirement.
            while (*p == '*' || *p == '?') ++p;
            if (*p == '\0') return 1;
            star_pattern = p;
            star_text = t;
            continue;
        }
        if (*p == '\0') {
            if (*t == '\0' || *t == ' ') return 1;
        } else if (*t != '\0' && (*p == '?' ? *t != ' ' : *p == *t)) {
            ++p;
            ++t;
            continue;
        }
        // Mismatch: let the last star take one more character.
        if (star_pattern == nullptr || *star_text == '\0') return 0;
        ++star_text;
        t = star_text;
        p = star_pattern;
    }
}
