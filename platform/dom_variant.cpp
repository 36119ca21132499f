// The value a DOM call takes or gives: empty, null, a 32-bit integer or text, with the
// conversions between them.
#include <cstdint>
#include <limits>
#include <string>

#include "platform/dom.h"

namespace host::dom {

Variant Variant::Null() {
    Variant v;
    v.vt_ = VT_NULL;
    return v;
}

// Resets all three fields, not just the tag, so a later conversion never sees stale text or a
// stale integer. ChangeType calls it before it sets a new tag.
void Variant::Clear() {
    vt_ = VT_EMPTY;
    i4_ = 0;
    str_.clear();
}

namespace {

// Text to a 32-bit integer: blanks around, an optional sign, digits, an optional fraction
// that rounds half to even.
HRESULT ParseInt32(const std::string& s, int32_t& out) {
    size_t i = 0, n = s.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < n && blank(s[i])) ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t magnitude = 0;
    bool digits = false, overflow = false;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
        digits = true;
        magnitude = magnitude * 10 + (s[i++] - '0');
        // The magnitude is capped at 2^32, so the 64-bit accumulator cannot overflow however many
        // digits follow. The overflow flag still forces DISP_E_OVERFLOW. The cap is above 2^31, so
        // "-2147483648" parses normally.
        if (magnitude > (int64_t{1} << 32)) {
            overflow = true;
            magnitude = int64_t{1} << 32;
        }
    }
    // Only the first fraction digit picks the rounding direction. Later digits matter only to
    // break a tie at 5.
    int first_fraction = -1;
    bool rest_nonzero = false;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && s[i] >= '0' && s[i] <= '9') {
            digits = true;
            if (first_fraction < 0) {
                first_fraction = s[i] - '0';
            } else if (s[i] != '0') {
                rest_nonzero = true;
            }
            ++i;
        }
    }
    while (i < n && blank(s[i])) ++i;
    // "", "+" and "." fail because they have no digits. "5." and ".5" pass. Any text left after
    // the trailing blanks fails.
    if (!digits || i != n) return DISP_E_TYPEMISMATCH;
    // Rounding applies to the magnitude before the sign, so it is symmetric. "2.5" stays 2, "3.5"
    // becomes 4, "2.51" becomes 3, and "-2.5" becomes -2.
    if (first_fraction > 5 || (first_fraction == 5 && (rest_nonzero || (magnitude & 1) != 0)))
        ++magnitude;
    int64_t value = negative ? -magnitude : magnitude;
    // The range is checked after rounding, so "2147483647.5" rounds its odd magnitude up to
    // 2147483648 and fails.
    if (overflow || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
        return DISP_E_OVERFLOW;
    out = static_cast<int32_t>(value);
    return S_OK;
}

}  // namespace

void Variant::ChangeType(VARTYPE to) {
    // Converting to the current type keeps the value as it is.
    if (to == vt_) return;
    switch (to) {
        case VT_EMPTY:
            Clear();
            return;
        case VT_NULL:
            Clear();
            vt_ = VT_NULL;
            return;
        case VT_BSTR:
            if (vt_ == VT_NULL) throw ComError(DISP_E_TYPEMISMATCH);
            // VT_EMPTY becomes empty text, and VT_I4 becomes its decimal form.
            str_ = vt_ == VT_I4 ? std::to_string(i4_) : std::string();
            vt_ = VT_BSTR;
            i4_ = 0;
            return;
        case VT_I4: {
            if (vt_ == VT_NULL) throw ComError(DISP_E_TYPEMISMATCH);
            int32_t value = 0;
            if (vt_ == VT_BSTR) {
                HRESULT hr = ParseInt32(str_, value);
                if (FAILED(hr)) throw ComError(hr);
            }
            // Clear comes only after a successful parse, so a throw leaves the variant unchanged.
            // VT_EMPTY converts to 0.
            Clear();
            vt_ = VT_I4;
            i4_ = value;
            return;
        }
        default:
            throw ComError(DISP_E_BADVARTYPE);
    }
}

}  // namespace host::dom
