#include <gtest/gtest.h>

#include <string>

#include "tools/pack/io/utf.h"

TEST(Utf, Utf8ToUtf16) {
    struct Case { std::string in; bool ok; std::u16string out; } cases[] = {
        {"plain.txt", true, u"plain.txt"},
        {"\xc3\xa9t\xc3\xa9", true, u"\u00e9t\u00e9"},
        {"\xe2\x82\xac", true, u"\u20ac"},
        {"\xf0\x9f\x98\x80", true, u"\U0001F600"},
        {"\xff", false, u""},
        {"\xc3", false, u""},              // cut short
        {"\xc0\xaf", false, u""},          // overlong "/"
        {"\xed\xa0\x80", false, u""},      // a surrogate
        {"\xf4\x90\x80\x80", false, u""},  // above U+10FFFF
        {"a\x80", false, u""},             // stray continuation byte
    };
    for (const Case& c : cases) {
        std::u16string out;
        EXPECT_EQ(utf8_to_utf16(c.in, &out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_TRUE(out == c.out) << c.in;
            EXPECT_EQ(utf16_to_utf8(out), c.in);
        }
    }
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, 0xd800)), "\xef\xbf\xbd");
}

// The Linux packer and the Windows one (the system's own mapping) fold
// alike, those letters included that Unicode upper-cases and Windows keeps.
TEST(Utf, FoldCaseIsWindowsMapping) {
    struct Case { std::u16string in, out; } cases[] = {
        {u"data.TXT", u"DATA.TXT"},
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9"},
        {u"\u03b1\u03c9\u0444", u"\u0391\u03a9\u0424"},
        {u"\u00b5\u0131\u017f\u01c5\u03c2\u03d0\u1e9b\u1fbe", u"\u00b5\u0131\u017f\u01c5\u03c2\u03d0\u1e9b\u1fbe"},
        {u"\U0001F600", u"\U0001F600"},
    };
    for (const Case& c : cases) EXPECT_TRUE(fold_case(c.in) == c.out) << utf16_to_utf8(c.in);
}
