// Quoting of single arguments, case by case.
#include <gtest/gtest.h>

#include <string>

#include "launcher/quote.h"
#include "tests/common/report_capture.h"

// Appends to an empty line and returns the units up to the terminator, so an expected result can
// be at most 255 units long.
static std::u16string quoted(const std::u16string& argument) {
    // The zeroed buffer counts as an empty line; appending continues from the terminator already
    // there.
    wunit out[256] = {0};
    std::u16string terminated = argument + u'\0';
    append_quoted_argument(out, 256, reinterpret_cast<const wunit*>(terminated.c_str()));
    return std::u16string(out, out + wide_length(out));
}

TEST(Quote, Table) {
    // Backslashes double only before a quote or the closing quote, and only if the argument needs
    // quoting. The four units a\"b become eight: the backslash doubles, the quote gains its own,
    // and two quotes enclose the whole.
    struct Case { std::u16string argument, expected; } cases[] = {
        {u"report.pdf", u"report.pdf"},
        {u"my file.txt", u"\"my file.txt\""},
        {u"C:\\dir with space\\", u"\"C:\\dir with space\\\\\""},
        {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
        {u"a\\\"b", u"\"a\\\\\\\"b\""},
        {u"C:\\no\\space\\", u"C:\\no\\space\\"},
        {u"\\\\server\\share", u"\\\\server\\share"},
        {u"", u"\"\""},
        {u"tab\there", u"\"tab\there\""},
        {u"new\nline", u"\"new\nline\""},
        {u"vertical\vtab", u"\"vertical\vtab\""},
        {u"\"", u"\"\\\"\""},
        {u"a\\\\b c", u"\"a\\\\b c\""},
        {u"end \\\\", u"\"end \\\\\\\\\""},
        {u"\u00e9t\u00e9 \U0001F600", u"\"\u00e9t\u00e9 \U0001F600\""},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(quoted(c.argument) == c.expected) << "argument of " << c.argument.size() << " units, first "
                                                      << (c.argument.empty() ? 0 : (int)c.argument[0]);
    }
}

TEST(Quote, CapacityIsCheckedBeforeWriting) {
    // "a b" quoted is 5 units: a 6-unit buffer fits, 5 does not.
    const wunit arg[] = {'a', ' ', 'b', 0};
    for (size_t capacity : {size_t(6), size_t(5)}) {
        wunit out[8];
        // The marker makes a write past the stated capacity visible, while the 8-unit array keeps
        // index 5 or 6 readable.
        for (wunit& u : out) u = 0x7777;
        out[0] = 0;
        CapturedReport r = CAPTURE_REPORT(append_quoted_argument(out, capacity, arg););
        EXPECT_EQ(r.reported, capacity == 5) << capacity;
        // With capacity 5, this is the unit where the terminator of the quoted text would land.
        EXPECT_EQ(out[capacity], 0x7777) << capacity;
        if (r.reported) {
            EXPECT_EQ(r.text, "Error, the child's command line does not fit its buffer.\n");
        }
    }
}
