// The one family of capacity-checked writers for fixed UTF-16 buffers.
#include "common/wide.h"

#include "diagnostics/report.h"

// Builds 0-terminated strings in place by finding the end of what dst holds and writing there.
// Numbers are first laid out in a local array, then appended like other text. An overflow report
// does not return, so dst is unchanged when a value does not fit.
size_t wide_length(const wunit* s) {
    size_t n = 0;
    while (s[n] != 0) n++;
    return n;
}

bool wide_equal(const wunit* a, const wunit* b) {
    size_t i = 0;
    for (; a[i] != 0; i++) {
        if (a[i] != b[i]) return false;
    }
    return b[i] == 0;
}

// dst must already be terminated within its capacity, or the subtraction below wraps. With
// capacity 8 and 5 units used, 2 more fit and 3 are refused.
void wide_append_units(wunit* dst, size_t capacity_units, const wunit* src, size_t count,
                       const char* what) {
    size_t used = wide_length(dst);
    // used + count units plus the terminator must fit.
    if (capacity_units == 0 || count >= capacity_units - used) report_overflow(what);
    for (size_t i = 0; i < count; i++) dst[used + i] = src[i];
    dst[used + count] = 0;
}

void wide_copy(wunit* dst, size_t capacity_units, const wunit* src, const char* what) {
    if (capacity_units == 0) report_overflow(what);
    // Makes dst a valid empty string, whatever it held; src must therefore not be dst itself.
    dst[0] = 0;
    wide_append_units(dst, capacity_units, src, wide_length(src), what);
}

void wide_append(wunit* dst, size_t capacity_units, const wunit* src, const char* what) {
    wide_append_units(dst, capacity_units, src, wide_length(src), what);
}

void wide_append_unit(wunit* dst, size_t capacity_units, wunit unit, const char* what) {
    wide_append_units(dst, capacity_units, &unit, 1, what);
}

void wide_append_ascii(wunit* dst, size_t capacity_units, const char* src, const char* what) {
    size_t used = wide_length(dst);
    size_t count = 0;
    while (src[count] != 0) count++;
    if (capacity_units == 0 || count >= capacity_units - used) report_overflow(what);
    // Going through unsigned char keeps a byte above 127 from being sign-extended.
    for (size_t i = 0; i < count; i++) dst[used + i] = (wunit)(unsigned char)src[i];
    dst[used + count] = 0;
}

void wide_append_decimal(wunit* dst, size_t capacity_units, unsigned long long value, const char* what) {
    // Filled from the end: 20 digits hold any 64-bit value.
    wunit digits[20];
    size_t first = sizeof digits / sizeof digits[0];
    // Runs at least once, so 0 gives "0"; 305 fills indexes 19, 18 and 17, leaving first at 17 and
    // 3 units to append.
    do {
        digits[--first] = (wunit)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    wide_append_units(dst, capacity_units, digits + first, sizeof digits / sizeof digits[0] - first, what);
}

void wide_append_hex64(wunit* dst, size_t capacity_units, unsigned long long value, const char* what) {
    static const char kHex[] = "0123456789abcdef";
    wunit digits[16];
    for (int i = 15; i >= 0; i--, value >>= 4) digits[i] = (wunit)kHex[value & 15];
    wide_append_units(dst, capacity_units, digits, 16, what);
}
