// The capacity-checked writers: exact fits pass, one unit more is fatal
// before anything is written past the buffer.
#include <gtest/gtest.h>

#include <string.h>

#include "common/wide.h"
#include "tests/common/report_capture.h"

static const wunit kHello[] = {'h', 'e', 'l', 'l', 'o', 0};

TEST(WideBuffers, ExactFitAndOneUnitOver) {
    // A guard unit after the buffer shows whether anything was written past it.
    wunit buffer[7];
    for (size_t capacity = 5; capacity <= 6; capacity++) {
        buffer[capacity] = 0x7777;
        CapturedReport r = CAPTURE_REPORT(wide_copy(buffer, capacity, kHello, "the test value"););
        EXPECT_EQ(buffer[capacity], 0x7777) << "capacity " << capacity;
        if (capacity == 6) {
            EXPECT_FALSE(r.reported);
            EXPECT_TRUE(wide_equal(buffer, kHello));
        } else {
            EXPECT_EQ(r.text, "Error, the test value does not fit its buffer.\n");
            EXPECT_TRUE(r.to_stderr);
            EXPECT_EQ(r.status, kAbnormalEndStatus);
        }
    }
}

TEST(WideBuffers, AppendFamily) {
    wunit buffer[8] = {0};
    wide_append_ascii(buffer, 8, "ab", "x");
    wide_append(buffer, 8, kHello, "x");  // "abhello": 7 units, the last fit
    EXPECT_EQ(wide_length(buffer), 7u);
    CapturedReport r = CAPTURE_REPORT(wide_append_unit(buffer, 8, 'z', "the unit"););
    EXPECT_TRUE(r.reported);
    EXPECT_EQ(wide_length(buffer), 7u);
    r = CAPTURE_REPORT(wide_append_ascii(buffer, 8, "z", "the text"););
    EXPECT_TRUE(r.reported);
    r = CAPTURE_REPORT(wide_append_units(buffer, 8, kHello, 0, "nothing"););
    EXPECT_FALSE(r.reported);
    // Neither the refused appends nor the empty one changed the text.
    static const wunit kWhole[] = {'a', 'b', 'h', 'e', 'l', 'l', 'o', 0};
    EXPECT_TRUE(wide_equal(buffer, kWhole));
}
