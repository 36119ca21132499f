// The configuration file named by ORBTS_CONFIG: open at a section, then read its tokens.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/paths.h"
#include "tsc_runtime.h"

namespace {

constexpr size_t kMaxHeader = 250;
constexpr size_t kMaxToken = TSC_CONFIG_TOKEN_SIZE - 1;

// A token under construction: characters beyond kMaxToken are dropped, so the caller's
// 256-byte buffer always holds the token's first 255 characters and the NUL.
class Token {
  public:
    explicit Token(char* out) : out_(out) { out_[0] = '\0'; }
    void add(int c) {
        if (length_ < kMaxToken) {
            out_[length_++] = static_cast<char>(c);
            out_[length_] = '\0';
        }
        ++seen_;
    }
    bool empty() const { return seen_ == 0; }
    // Success when something was collected, else the end of the section.
    int result() const { return empty() ? -1 : 0; }
    // A lost partial token: the caller sees "".
    int lose() {
        out_[0] = '\0';
        return -1;
    }

  private:
    char* out_;
    size_t length_ = 0;
    size_t seen_ = 0;
};

// Reads one character as a text-mode stream does: a carriage return directly before a line
// end is dropped, so files written with CR LF line ends read like LF files.
int Get(FILE* f) {
    int c = std::fgetc(f);
    if (c != '\r') return c;
    int next = std::fgetc(f);
    if (next == '\n') return next;
    if (next != EOF) std::ungetc(next, f);
    return c;
}

}  // namespace

extern "C" {

int tsc_config_open(FILE** stream, const char* section) {
    if (stream == nullptr) return -1;
    *stream = nullptr;
    if (tsc_getenv("ORBTS_CONFIG") == nullptr) {
        std::printf("config_open: ORBTS_CONFIG not defined\n");
        return -2;
    }
    const std::string name = tsc_get_logical("$ORBTS_CONFIG");
    FILE* f = name.empty() ? nullptr : std::fopen(host::MapPath(name).c_str(), "re");
    if (f == nullptr) {
        std::printf("config_open: Unable to open %s\n", name.c_str());
        return -1;
    }
    *stream = f;
    if (section == nullptr) return -1;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\\') {
            if (std::fgetc(f) == EOF) break;
            continue;
        }
        if (c != '[') continue;
        std::string header;
        while ((c = std::fgetc(f)) != EOF && c != ']') {
            if (header.size() == kMaxHeader) {
                std::printf("Error in configuration file!  Unmatched ']'\n");
                return -1;
            }
            header.push_back(static_cast<char>(c));
        }
        if (header == section) return 0;
        if (c == EOF) break;
    }
    return -1;
}

int tsc_config_get(FILE* stream, char* out) {
    if (stream == nullptr || out == nullptr) return -1;
    Token token(out);
    for (;;) {
        int c = Get(stream);
        switch (c) {
            case EOF:
                return token.lose();
            case '\0':
                return token.result();
            case '\\': {
                int next = Get(stream);
                if (next == EOF) return token.lose();
                token.add(next);
                break;
            }
            case '"':
                for (;;) {
                    int q = Get(stream);
                    if (q == EOF) return token.lose();
                    if (q == '"') break;
                    if (q == '[') {
                        // The next section's header is left for the next reader.
                        std::ungetc(q, stream);
                        break;
                    }
                    if (q == '\\') {
                        q = Get(stream);
                        if (q == EOF) return token.lose();
                    }
                    token.add(q);
                }
                return 0;
            case '#':
                do {
                    c = Get(stream);
                } while (c != EOF && c != '\n');
                if (c == EOF) return token.lose();
                if (!token.empty()) return 0;
                break;
            case ' ':
            case '\t':
                do {
                    c = Get(stream);
                } while (c == ' ' || c == '\t');
                if (c != EOF) std::ungetc(c, stream);
                if (!token.empty()) return 0;
                break;
            case '/': {
                int next = Get(stream);
                if (next == '*') {
                    int previous = 0;
                    for (;;) {
                        int k = Get(stream);
                        if (k == EOF) return token.lose();
                        if (previous == '*' && k == '/') break;
                        previous = k;
                    }
                    if (!token.empty()) return 0;
                } else {
                    if (next != EOF) std::ungetc(next, stream);
                    token.add('/');
                }
                break;
            }
            case '\n':
                if (!token.empty()) return 0;
                break;
            case '[':
                std::ungetc(c, stream);
                return token.result();
            default:
                token.add(c);
                break;
        }
    }
}

int tsc_config_close(FILE* stream) {
    if (stream == nullptr) return -2;
    return std::fclose(stream);
}

}  // extern "C"
