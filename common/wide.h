// Fixed-capacity UTF-16 strings shared by every subsystem.
//
// Paths, names, environment values and the child's command line live in
// buffers whose capacity is fixed and counted in UTF-16 units including the
// terminating 0. All writes into them go through the helpers below, which
// check the room first and end the process before a value that does not fit
// is written or used cut short.
#pragma once

#include <stddef.h>

#ifdef _WIN32
typedef wchar_t wunit;  // 16 bits on Windows: the W API's own type
#else
typedef char16_t wunit;  // natively, for the byte-handling code and its tests
#endif

enum : size_t {
    kPathCapacityUnits = 4096,
    kOwnPathCapacityUnits = 4097,
    kNameCapacityUnits = 1024,
    kCommandLineCapacityUnits = 32768,
    kEnvValueCapacityUnits = 32768,
    kEnvNameCapacityUnits = 40,
};

// Number of units before the terminating 0.
size_t wide_length(const wunit* s);

// True when a and b hold the same units.
bool wide_equal(const wunit* a, const wunit* b);

// dst becomes a copy of src. what names the buffer in the fatal report.
void wide_copy(wunit* dst, size_t capacity_units, const wunit* src, const char* what);

// Appends src (count units of it for wide_append_units) to the string in dst.
void wide_append(wunit* dst, size_t capacity_units, const wunit* src, const char* what);
void wide_append_units(wunit* dst, size_t capacity_units, const wunit* src, size_t count,
                       const char* what);
void wide_append_unit(wunit* dst, size_t capacity_units, wunit unit, const char* what);

// Appends value in decimal.
void wide_append_decimal(wunit* dst, size_t capacity_units, unsigned long long value, const char* what);

// Appends value as 16 lowercase hexadecimal digits, leading zeros included.
void wide_append_hex64(wunit* dst, size_t capacity_units, unsigned long long value, const char* what);

// Appends an ASCII string, each character widened to one unit.
void wide_append_ascii(wunit* dst, size_t capacity_units, const char* src, const char* what);
