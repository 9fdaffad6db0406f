// The payload reader and the entry walk, on payloads built in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payload/format.h"
#include "payload/frame_index.h"
#include "payload/stream.h"
#include "tests/common/payload_builder.h"
#include "tests/common/report_capture.h"

// Compared whole, with the line break at its end.
static const char kDecodeError[] = "Error, couldn't decode attached data.\n";

// Reads every entry with its data, as the unpacking pass does.
static std::vector<TestEntry> walk(PayloadStream* stream) {
    std::vector<TestEntry> entries;
    wunit name[kNameCapacityUnits];
    uint64_t size;
    uint32_t checksum;
    while (payload_read_entry_header(stream, name, &size, &checksum)) {
        TestEntry e;
        e.name.assign(name, name + wide_length(name));
        // Makes room for the announced size before any data is read, so walk suits only payloads
        // with modest sizes. The data must be read to its end, because the next header starts
        // right behind it. For an empty file, &e.data[0] is still a valid address.
        e.data.resize(size);
        payload_read(stream, &e.data[0], size);
        entries.push_back(e);
    }
    return entries;
}

TEST(PayloadStream, WalksEntriesAndIgnoresTrailer) {
    std::vector<TestEntry> in = {{u"app.exe", "MZ program"},
                                 {u"lib\\x.dll", pseudo_random_bytes(300000, 1)},
                                 {u"empty.txt", ""},
                                 {u"data\\\u00e9t\u00e9\\\U0001F600.bin", "z"}};
    std::vector<unsigned char> payload = build_payload(in);
    ASSERT_TRUE(payload_has_magic(payload.data(), payload.size()));

    PayloadStream stream;
    payload_stream_open(&stream, payload.data(), payload.size());
    std::vector<TestEntry> out = walk(&stream);
    payload_stream_close(&stream);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); i++) {
        EXPECT_TRUE(out[i].name == in[i].name) << "entry " << i;
        EXPECT_TRUE(out[i].data == in[i].data) << "entry " << i;
    }
}

TEST(PayloadStream, ReadSpanningTwoDecoderRuns) {
    std::string content = pseudo_random_bytes(3 * kPendingBytes + 17, 2);
    std::vector<unsigned char> payload = build_raw_payload(content);
    PayloadStream stream;
    payload_stream_open(&stream, payload.data(), payload.size());
    std::string got(content.size(), '\0');
    // First read stops short of a run's end, the second crosses into the next.
    payload_read(&stream, &got[0], kPendingBytes - 5);
    // With full runs this takes the last 5 bytes of the first, all of the second and all but 5 of
    // the third.
    payload_read(&stream, &got[kPendingBytes - 5], 2 * kPendingBytes);
    // The three reads add up to the whole content: (k - 5) + 2k + 22 = 3k + 17, with k for
    // kPendingBytes.
    payload_read(&stream, &got[3 * kPendingBytes - 5], 22);
    payload_stream_close(&stream);
    EXPECT_TRUE(got == content);

    // Dropping bytes (a null destination) moves through the stream the same way.
    payload_stream_open(&stream, payload.data(), payload.size());
    payload_read(&stream, nullptr, kPendingBytes + 100);
    // The tail must start exactly at the byte after the dropped ones; a count off by one would
    // shift all of it.
    std::string tail(content.size() - kPendingBytes - 100, '\0');
    payload_read(&stream, &tail[0], tail.size());
    payload_stream_close(&stream);
    EXPECT_TRUE(tail == content.substr(kPendingBytes + 100));
}

TEST(PayloadStream, FullRunWithInputUsedUpStillRunsDecoderAgain) {
    // In both frames the first run fills the buffer exactly. In the first the
    // input is then used up and the decoder has nothing more; in the second
    // a small block before a full one leaves 100 bytes inside the decoder.
    std::vector<std::vector<std::string>> frames = {
        {std::string(kPendingBytes, 'q')},
        {std::string(100, 'a'), std::string(kPendingBytes, 'b')},
    };
    for (const std::vector<std::string>& parts : frames) {
        std::string content;
        for (const std::string& p : parts) content += p;
        std::vector<unsigned char> payload = build_raw_payload_blocks(parts);
        PayloadStream stream;
        payload_stream_open(&stream, payload.data(), payload.size());
        unsigned char first;
        // Reading a single byte is enough to make the decoder run once, which leaves the rest of
        // that run waiting in the stream.
        payload_read(&stream, &first, 1);
        EXPECT_TRUE(stream.last_run_full) << content.size();
        if (parts.size() == 1) {
            EXPECT_EQ(stream.input_consumed, stream.input_length);
        }
        // In the second frame this is kPendingBytes + 99 bytes: kPendingBytes - 1 are still
        // waiting from the first run, and the last 100 come only if the decoder runs again.
        std::string rest(content.size() - 1, '\0');
        CapturedReport r = CAPTURE_REPORT(payload_read(&stream, &rest[0], rest.size()););
        EXPECT_FALSE(r.reported) << content.size() << ": " << r.text;
        EXPECT_TRUE(rest == content.substr(1)) << content.size();

        // Now truly exhausted: a 0-byte read is fine, one more byte is not.
        r = CAPTURE_REPORT(payload_read(&stream, &first, 0););
        EXPECT_FALSE(r.reported);
        r = CAPTURE_REPORT(payload_read(&stream, &first, 1););
        EXPECT_EQ(r.text, kDecodeError);
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(r.to_stderr);
        payload_stream_close(&stream);
    }
}

TEST(PayloadStream, TruncatedFrameIsADecodeError) {
    std::vector<TestEntry> in = {{u"app.exe", pseudo_random_bytes(200000, 3)}, {u"b", "bee"}};
    std::vector<unsigned char> payload = build_payload(in);
    FrameIndex index;
    ASSERT_EQ(read_frame_index(payload.data(), payload.size(), &index), kFrameIndexRead);
    size_t frame_end = payload.size() - kTrailerBytes - frame_index_bytes(index.count);
    free_frame_index(&index);
    for (size_t cut : {size_t(kMagicBytes), kMagicBytes + 3, kMagicBytes + 6, frame_end / 3, frame_end / 2, frame_end - 1}) {
        std::vector<unsigned char> cut_payload(payload.begin(), payload.begin() + cut);
        PayloadStream stream;
        payload_stream_open(&stream, cut_payload.data(), cut_payload.size());
        CapturedReport r = CAPTURE_REPORT(walk(&stream););
        payload_stream_close(&stream);
        EXPECT_EQ(r.text, kDecodeError) << "cut at " << cut;
        EXPECT_EQ(r.status, 2) << "cut at " << cut;
    }
}

TEST(PayloadStream, BytesAfterTerminatorAreNeverRead) {
    std::vector<TestEntry> in = {{u"a.exe", "aaaa"}};
    // Inside the frame: junk after the terminator; after the frame: junk
    // instead of the trailer.
    std::vector<unsigned char> payload = build_raw_payload(entry_bytes(in) + "\x01\x02junk that is not an entry");
    for (unsigned char c : std::string("not a zstd frame")) payload.push_back(c);
    PayloadStream stream;
    payload_stream_open(&stream, payload.data(), payload.size());
    CapturedReport r;
    std::vector<TestEntry> out;
    // The walk must stop at the terminator by itself. One header read too many would run into the
    // junk and either report an error or add an entry.
    r = CAPTURE_REPORT(out = walk(&stream););
    EXPECT_FALSE(r.reported) << r.text;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "aaaa");
    payload_stream_close(&stream);
}

TEST(PayloadStream, ReadingIntoTheTrailerIsADecodeError) {
    std::vector<unsigned char> payload = build_payload({{u"a.exe", "x"}});
    PayloadStream stream;
    payload_stream_open(&stream, payload.data(), payload.size());
    // Leaves the stream right behind the terminator, with only the trailer after the frame. The
    // trailer is not content, so asking for one more byte must fail.
    walk(&stream);
    unsigned char byte;
    CapturedReport r = CAPTURE_REPORT(payload_read(&stream, &byte, 1););
    payload_stream_close(&stream);
    EXPECT_EQ(r.text, kDecodeError);
}

TEST(PayloadStream, EntryNameLengthLimit) {
    // 1023 units is the longest name accepted; with its closing zero it takes 1024. The case of
    // 5000 goes far past the limit, not just one over it.
    struct Case { size_t units; bool ok; } cases[] = {{1, true}, {1023, true}, {1024, false}, {5000, false}};
    for (const Case& c : cases) {
        std::u16string name(c.units, u'n');
        std::vector<unsigned char> payload = build_payload({{name, "data"}});
        PayloadStream stream;
        payload_stream_open(&stream, payload.data(), payload.size());
        std::vector<TestEntry> out;
        CapturedReport r = CAPTURE_REPORT(out = walk(&stream););
        payload_stream_close(&stream);
        if (c.ok) {
            EXPECT_FALSE(r.reported) << c.units << " units: " << r.text;
            ASSERT_EQ(out.size(), 1u);
            EXPECT_TRUE(out[0].name == name);
        } else {
            EXPECT_EQ(r.text, kDecodeError) << c.units << " units";
        }
    }
}

TEST(PayloadStream, OnlyTheTerminatorGivesNoEntries) {
    std::vector<unsigned char> payload = build_payload({});
    PayloadStream stream;
    payload_stream_open(&stream, payload.data(), payload.size());
    // To the reader, a payload without entries is valid: the first header read returns false and
    // reports nothing.
    EXPECT_TRUE(walk(&stream).empty());
    payload_stream_close(&stream);
}

TEST(PayloadFormat, Magic) {
    // The three letters alone are enough, shorter input is refused, and case matters.
    struct Case { std::string bytes; bool ok; } cases[] = {
        {"ZUL", true}, {"ZULxyz", true}, {"", false}, {"ZU", false}, {"zul", false}, {"XUL\x28", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(payload_has_magic(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.ok)
            << "'" << c.bytes << "'";
    }
}

TEST(PayloadStream, EntrySizeNeedingAll64Bits) {
    // 2^32 + 5 announced, 5 bytes there: a reader keeping 32 bits would take
    // the 5 bytes for the whole entry and read the next header from nowhere.
    std::string content;
    const std::u16string name = u"big.bin";
    // Here a name is its units, low byte first, closed by a zero unit, without the count that
    // records use.
    for (char16_t unit : name) content += {(char)(unit & 0xff), (char)(unit >> 8)};
    content += std::string(2, '\0');
    const uint64_t size = (1ull << 32) + 5;
    // Low byte first, this gives 05 00 00 00 01 00 00 00; the low four bytes alone read as 5.
    for (int i = 0; i < 8; i++) content.push_back((char)(size >> (8 * i)));
    // The zero unit after the five bytes is a terminator, so a reader that kept only 32 bits would
    // finish without any error. The explicit length 4 is needed because the checksum contains zero
    // bytes.
    content += std::string("\x01\x00\x00\x00", 4) + "12345" + std::string(2, '\0');
    std::vector<unsigned char> payload = build_raw_payload(content);
    PayloadStream stream;
    payload_stream_open(&stream, payload.data(), payload.size());
    wunit read_name[kNameCapacityUnits];
    uint64_t read_size = 0;
    uint32_t checksum = 0;
    // The header is read directly, since walk would first allocate the 4 GiB announced.
    ASSERT_TRUE(payload_read_entry_header(&stream, read_name, &read_size, &checksum));
    EXPECT_EQ(read_size, size);
    // A null destination drops the bytes, so no buffer of that size is needed. Only 7 bytes follow
    // the header, and then the content runs out.
    CapturedReport r = CAPTURE_REPORT(payload_read(&stream, nullptr, read_size););
    payload_stream_close(&stream);
    EXPECT_EQ(r.text, kDecodeError);
    EXPECT_EQ(r.status, 2);
}
