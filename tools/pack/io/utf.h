// UTF-8 and UTF-16 conversions for names that cross between the file system
// and the payload.
#pragma once

#include <string>

// Strict: false for overlong forms, surrogates, values above U+10FFFF and
// truncated sequences.
bool utf8_to_utf16(const std::string& in, std::u16string* out);

// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const std::u16string& in);

// The name as Windows compares file names: each UTF-16 unit in upper case,
// so that "Data.txt" and "data.txt" fold alike. One table on every system:
// Windows' own upper-case mapping (LCMapStringW, invariant locale), which on
// Linux is Unicode's simple upper case less the few letters Windows keeps.
std::u16string fold_case(const std::u16string& name);
