#include "tools/pack/io/utf.h"

bool utf8_to_utf16(const std::string& in, std::u16string* out) {
    out->clear();
    size_t i = 0;
    while (i < in.size()) {
        unsigned char b = (unsigned char)in[i];
        size_t extra;
        char32_t cp, min;
        if (b < 0x80) { cp = b; extra = 0; min = 0; }
        else if ((b & 0xe0) == 0xc0) { cp = b & 0x1f; extra = 1; min = 0x80; }
        else if ((b & 0xf0) == 0xe0) { cp = b & 0x0f; extra = 2; min = 0x800; }
        else if ((b & 0xf8) == 0xf0) { cp = b & 0x07; extra = 3; min = 0x10000; }
        else return false;
        if (extra > 0 && i + extra >= in.size()) return false;
        for (size_t k = 1; k <= extra; k++) {
            unsigned char c = (unsigned char)in[i + k];
            if ((c & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back((char16_t)(0xd800 + (cp >> 10)));
            out->push_back((char16_t)(0xdc00 + (cp & 0x3ff)));
        } else {
            out->push_back((char16_t)cp);
        }
        i += extra + 1;
    }
    return true;
}

static void put_utf8(std::string* out, char32_t cp) {
    if (cp < 0x80) {
        out->push_back((char)cp);
    } else if (cp < 0x800) {
        out->push_back((char)(0xc0 | (cp >> 6)));
        out->push_back((char)(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out->push_back((char)(0xe0 | (cp >> 12)));
        out->push_back((char)(0x80 | ((cp >> 6) & 0x3f)));
        out->push_back((char)(0x80 | (cp & 0x3f)));
    } else {
        out->push_back((char)(0xf0 | (cp >> 18)));
        out->push_back((char)(0x80 | ((cp >> 12) & 0x3f)));
        out->push_back((char)(0x80 | ((cp >> 6) & 0x3f)));
        out->push_back((char)(0x80 | (cp & 0x3f)));
    }
}

std::string utf16_to_utf8(const std::u16string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i++) {
        char32_t u = in[i];
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < in.size() && in[i + 1] >= 0xdc00 && in[i + 1] <= 0xdfff) {
            put_utf8(&out, 0x10000 + ((u - 0xd800) << 10) + (in[i + 1] - 0xdc00));
            i++;
        } else if (u >= 0xd800 && u <= 0xdfff) {
            put_utf8(&out, 0xfffd);
        } else {
            put_utf8(&out, u);
        }
    }
    return out;
}

#ifdef _WIN32
#include <windows.h>

std::u16string fold_case(const std::u16string& name) {
    std::u16string folded = name;
    if (!folded.empty())
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, reinterpret_cast<const wchar_t*>(name.data()),
                     (int)name.size(), reinterpret_cast<wchar_t*>(&folded[0]), (int)folded.size());
    return folded;
}
#else
#include <locale.h>
#include <wctype.h>

// Letters whose Unicode upper case is another letter's, which Windows'
// upper-case mapping leaves as they are: the micro sign, dotless i, long s,
// the title-case digraphs, the combining iota, final sigma, the Greek
// symbol forms, the old Cyrillic variants, long s with dot, prosgegrammeni.
// (Measured: everything else Unicode's simple upper case maps, Windows
// maps alike.)
static bool windows_keeps_case(char16_t unit) {
    static const char16_t kKept[] = {0x00b5, 0x0131, 0x017f, 0x01c5, 0x01c8, 0x01cb, 0x01f2, 0x0345, 0x03c2,
                                     0x03d0, 0x03d1, 0x03d5, 0x03d6, 0x03f0, 0x03f1, 0x03f5, 0x1c80, 0x1c81,
                                     0x1c82, 0x1c83, 0x1c84, 0x1c85, 0x1c86, 0x1c87, 0x1c88, 0x1e9b, 0x1fbe};
    for (char16_t kept : kKept) {
        if (unit == kept) return true;
    }
    return false;
}

std::u16string fold_case(const std::u16string& name) {
    // The C.UTF-8 locale gives the full Unicode case table whatever the
    // user's locale; without it only ASCII folds.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    std::u16string folded = name;
    for (char16_t& unit : folded) {
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;  // Windows folds units, never pairs
        if (windows_keeps_case(unit)) continue;
        wint_t upper = utf8 != (locale_t)0 ? towupper_l(unit, utf8) : (unit >= 'a' && unit <= 'z' ? unit - 32 : unit);
        if (upper <= 0xFFFF) unit = (char16_t)upper;
    }
    return folded;
}
#endif
