// Time values, the clock, date formatting and parsing, delta times and the local-time
// component.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/com.h"
#include "tsc_runtime.h"

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr std::size_t kFormatBufferSize = 81;  // 80 characters and the terminator
constexpr const char* kDateFormat = "%d %b %y %H:%M:%S";

// Per-process result buffers; each call overwrites the previous result.
char g_date_buffer[kFormatBufferSize];
char g_dst_date_buffer[kFormatBufferSize];

// Normalises seconds and microseconds so that 0 <= microseconds < 1,000,000. The sums are
// formed in 64 bits; the seconds wrap to 32 bits like the stored value.
void Normalise(tsc_time* a, int64_t seconds, int64_t micros) {
    seconds += micros / kMicrosPerSecond;
    micros %= kMicrosPerSecond;
    if (micros < 0) {
        seconds -= 1;
        micros += kMicrosPerSecond;
    }
    a->sec = static_cast<int32_t>(static_cast<uint32_t>(seconds));
    a->usec = static_cast<int32_t>(micros);
}

int Compare(const tsc_time* a, const tsc_time* b) {
    if (a->sec != b->sec) return a->sec < b->sec ? -1 : 1;
    if (a->usec != b->usec) return a->usec < b->usec ? -1 : 1;
    return 0;
}

// strftime of a broken-down time into a result buffer; "" when the text does not fit.
char* Format(char* buffer, const struct tm* broken_down, const char* format) {
    buffer[0] = '\0';
    if (broken_down == nullptr || format == nullptr) return buffer;
    if (std::strftime(buffer, kFormatBufferSize, format, broken_down) == 0) buffer[0] = '\0';
    return buffer;
}

// atoi over exactly two characters.
int TwoDigits(const char* text) {
    const char field[3] = {text[0], text[1], '\0'};
    return std::atoi(field);
}

}  // namespace

// ===== Arithmetic and comparisons =====

void tsc_time_add(tsc_time* a, const tsc_time* b) {
    if (a == nullptr || b == nullptr) return;
    Normalise(a, int64_t{a->sec} + b->sec, int64_t{a->usec} + b->usec);
}

void tsc_time_subtract(tsc_time* a, const tsc_time* b) {
    if (a == nullptr || b == nullptr) return;
    Normalise(a, int64_t{a->sec} - b->sec, int64_t{a->usec} - b->usec);
}

double tsc_time_diff(const tsc_time* a, const tsc_time* b) {
    if (a == nullptr || b == nullptr) return 0.0;
    tsc_time d = *a;
    tsc_time_subtract(&d, b);
    return d.sec + d.usec / 1000000.0;
}

int tsc_time_eq(const tsc_time* a, const tsc_time* b) {
    return a != nullptr && b != nullptr && Compare(a, b) == 0;
}
int tsc_time_ne(const tsc_time* a, const tsc_time* b) {
    return a != nullptr && b != nullptr && Compare(a, b) != 0;
}
int tsc_time_lt(const tsc_time* a, const tsc_time* b) {
    return a != nullptr && b != nullptr && Compare(a, b) < 0;
}
int tsc_time_le(const tsc_time* a, const tsc_time* b) {
    return a != nullptr && b != nullptr && Compare(a, b) <= 0;
}
int tsc_time_gt(const tsc_time* a, const tsc_time* b) {
    return a != nullptr && b != nullptr && Compare(a, b) > 0;
}
int tsc_time_ge(const tsc_time* a, const tsc_time* b) {
    return a != nullptr && b != nullptr && Compare(a, b) >= 0;
}

// ===== Clock =====

int32_t tsc_timenow(void) {
    return static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr)));
}

void tsc_get_time(tsc_time* t) {
    if (t == nullptr) return;
    t->sec = tsc_timenow();
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    t->usec = static_cast<int32_t>(now.tv_nsec / 1000000 * 1000);
}

// ===== Formatting and parsing =====

char* tsc_date_to_fstr(const int64_t* t, const char* format) {
    g_date_buffer[0] = '\0';
    if (t == nullptr) return g_date_buffer;
    tzset();  // follow the current TZ, as localtime does
    const time_t seconds = static_cast<time_t>(*t);
    struct tm broken_down {};
    if (localtime_r(&seconds, &broken_down) == nullptr) return g_date_buffer;
    return Format(g_date_buffer, &broken_down, format);
}

char* tsc_date_to_str(const int64_t* t) { return tsc_date_to_fstr(t, kDateFormat); }

char* tsc_ctime(const int64_t* t) { return tsc_date_to_fstr(t, kDateFormat); }

char* tsc_date_to_fstr_DST(const int64_t* t, const char* format) {
    g_dst_date_buffer[0] = '\0';
    if (t == nullptr) return g_dst_date_buffer;
    return Format(g_dst_date_buffer, TSCLocalTime(t), format);
}

int64_t tsc_date_to_int(const char* text) {
    static constexpr const char* kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    // Every column up to the seconds must be there.
    if (text == nullptr || strnlen(text, 18) < 18) return -1;

    char month_text[4] = {0};
    for (int i = 0; i < 3; ++i)
        month_text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[3 + i])));
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(month_text, kMonths[i]) == 0) month = i;
    if (month < 0) return -1;

    struct tm broken_down {};
    broken_down.tm_mday = TwoDigits(text);
    broken_down.tm_mon = month;
    const int yy = TwoDigits(text + 7);
    broken_down.tm_year = (yy < 70 ? 2000 + yy : 1900 + yy) - 1900;
    broken_down.tm_hour = TwoDigits(text + 10);
    broken_down.tm_min = TwoDigits(text + 13);
    broken_down.tm_sec = TwoDigits(text + 16);
    broken_down.tm_wday = 0;
    broken_down.tm_yday = 0;
    broken_down.tm_isdst = -1;  // the C library decides
    return static_cast<int64_t>(std::mktime(&broken_down));
}

// ===== Delta times =====

namespace {

// One field of a delta: optional white space, an optionally signed decimal number, optional
// white space, nothing else.
bool ParseField(const char* field, int64_t* value) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(field, &end, 10);
    if (end == field || errno == ERANGE) return false;
    // strtoll also accepts leading blanks; a field of blanks only has end == field.
    while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0') return false;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *value = v;
    return true;
}

}  // namespace

int tsc_eval_delta(char* text, int32_t* seconds) {
    if (text == nullptr || seconds == nullptr) return -1;
    static constexpr char kUnits[4] = {'D', 'H', 'M', 'S'};
    static constexpr int64_t kUnitSeconds[4] = {86400, 3600, 60, 1};

    // Last position of each unit letter.
    long last[4] = {-1, -1, -1, -1};
    const std::size_t length = std::strlen(text);
    for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        for (int u = 0; u < 4; ++u)
            if (c == kUnits[u]) last[u] = static_cast<long>(i);
    }
    // The units that occur must occur in the order D, H, M, S.
    for (int later = 1; later < 4; ++later)
        for (int earlier = 0; earlier < later; ++earlier)
            if (last[later] >= 0 && last[earlier] >= 0 && last[later] < last[earlier]) return -2;

    char* rest = text;
    bool negative = false;
    if (length > 1 && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        ++rest;
    }

    int64_t total = 0;
    for (int u = 0; u < 4; ++u) {
        if (last[u] < 0) continue;
        char* letter = rest;
        while (*letter != '\0' && std::toupper(static_cast<unsigned char>(*letter)) != kUnits[u])
            ++letter;
        if (*letter == '\0') return -1;
        *letter = '\0';
        int64_t value = 0;
        if (!ParseField(rest, &value)) return -1;
        total += value * kUnitSeconds[u];
        rest = letter + 1;
    }
    if (*rest != '\0') return -1;

    if (negative) total = -total;
    if (total < INT32_MIN || total > INT32_MAX) return -1;
    *seconds = static_cast<int32_t>(total);
    return 0;
}

// ===== The local-time component =====

namespace {

// The installation's local-time component: its first method turns 32-bit seconds into local
// broken-down time, its second turns broken-down local time back into 32-bit seconds, both by
// the C library's TZ rules. It keeps no state, so one object serves every instance.
class LocalTimeComponent {
  public:
    HRESULT ToLocalTime(int32_t seconds, struct tm* result) const {
        tzset();
        const time_t t = seconds;
        return localtime_r(&t, result) != nullptr ? S_OK : E_FAIL;
    }
    HRESULT ToSeconds(const struct tm* broken_down, int32_t* seconds) const {
        struct tm copy = *broken_down;
        const time_t t = std::mktime(&copy);
        if (t == static_cast<time_t>(-1) || t < INT32_MIN || t > INT32_MAX) return E_FAIL;
        *seconds = static_cast<int32_t>(t);
        return S_OK;
    }
};

const LocalTimeComponent g_component;
std::atomic<const LocalTimeComponent*> g_instance{nullptr};

// Per-process results of TSCLocalTime and TSCMkTime.
struct tm g_local_time;
int64_t g_mktime_result = 0;

// COM for the calling thread for the length of one call; an apartment of another model that
// the caller set up is accepted and left alone.
class ComScope {
  public:
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

  private:
    HRESULT hr_;
};

}  // namespace

int InitTSCLocalTime(void) {
    g_instance.store(nullptr);
    // Creating the component needs COM on the calling thread, as any in-process server does.
    if (host::ComInitialized()) g_instance.store(&g_component);
    return g_instance.load() != nullptr ? 1 : 0;
}

void DestroyTSCLocalTime(void) { g_instance.store(nullptr); }

struct tm* TSCLocalTime(const int64_t* t) {
    ComScope com;
    if (!com.usable()) return nullptr;
    const LocalTimeComponent* instance = g_instance.load();
    if (instance == nullptr || t == nullptr) return nullptr;
    const int32_t seconds = static_cast<int32_t>(static_cast<uint32_t>(*t));
    if (FAILED(instance->ToLocalTime(seconds, &g_local_time))) return nullptr;
    return &g_local_time;
}

int64_t TSCMkTime(struct tm* tm) {
    ComScope com;
    if (!com.usable()) return 0;
    const LocalTimeComponent* instance = g_instance.load();
    if (instance == nullptr || tm == nullptr) return 0;
    int32_t seconds = 0;
    g_mktime_result = SUCCEEDED(instance->ToSeconds(tm, &seconds)) ? seconds : -1;
    return g_mktime_result;
}
