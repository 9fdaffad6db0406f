// Payloads in independent frames: what the packer's writer lays out, what
// the index says of it, and (on Windows) the frames decoded on threads.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "payload/format.h"
#include "payload/checksum.h"
#include "payload/frame_index.h"
#include "payload/stream.h"
#include "tests/common/payload_builder.h"
#include "tests/common/report_capture.h"
#include "tools/pack/payload/payload_writer.h"

static const uint64_t kMiB = 1 << 20;

// Small files before, between and after two large ones: one that takes two
// frames (8 MiB and a little more) and one just at the limit for frames of
// its own; and one just under it, which shares a frame.
static std::vector<TestEntry> mixed_entries() {
    std::vector<TestEntry> in = {{u"app.exe", pseudo_random_bytes(5000, 1)}};
    for (int i = 0; i < 30; i++) in.push_back({u"small\\" + std::u16string(1, (char16_t)(u'a' + i % 26)) +
                                                   std::u16string(1, (char16_t)(u'0' + i / 26)), pseudo_random_bytes(300 + i, i)});
    in.push_back({u"big.dll", pseudo_random_bytes(kFrameContentBytes + 12345, 40)});
    in.push_back({u"under.dat", pseudo_random_bytes(kOwnFrameMinBytes - 1, 41)});
    in.push_back({u"at.dat", pseudo_random_bytes(kOwnFrameMinBytes, 42)});
    in.push_back({u"last.txt", "the end"});
    return in;
}

static bool vector_sink(void* context, const void* data, size_t count) {
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    out->insert(out->end(), static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + count);
    return true;
}

static std::vector<unsigned char> build_with_threads(const std::vector<TestEntry>& in, int threads) {
    std::vector<unsigned char> out;
    PayloadWriter writer;
    payload_writer_begin(&writer, 1, threads, vector_sink, &out);
    for (const TestEntry& e : in) {
        payload_writer_entry_header(&writer, e.name, e.data.size(), entry_checksum(e.data.data(), e.data.size()));
        // In odd pieces, as files are read.
        for (size_t at = 0; at < e.data.size(); at += 777777)
            payload_writer_raw(&writer, e.data.data() + at, std::min<size_t>(777777, e.data.size() - at));
    }
    payload_writer_finish(&writer);
    payload_writer_free(&writer);
    return out;
}

// Where each entry's data starts in the entry stream.
static std::vector<uint64_t> data_offsets(const std::vector<TestEntry>& in) {
    std::vector<uint64_t> offsets;
    uint64_t at = 0;
    for (const TestEntry& e : in) {
        at += (e.name.size() + 1) * 2 + kEntrySizeFieldBytes + kEntryChecksumFieldBytes;
        offsets.push_back(at);
        at += e.data.size();
    }
    return offsets;
}

TEST(PayloadFrames, LargeEntriesHaveFramesOfTheirOwn) {
    std::vector<TestEntry> in = mixed_entries();
    std::vector<unsigned char> payload = build_with_threads(in, 2);
    FrameIndex index;
    ASSERT_EQ(read_frame_index(payload.data(), payload.size(), &index), kFrameIndexRead);
    uint64_t content = 0;
    for (size_t k = 0; k < index.count; k++) {
        EXPECT_EQ(index.frames[k].content_offset, content);
        content += index.frames[k].content;
    }
    EXPECT_EQ(content, entry_bytes(in).size());
    // Each large entry's data is a run of whole frames, flagged as such; no
    // other frame is.
    std::vector<uint64_t> offsets = data_offsets(in);
    size_t flagged = 0;
    for (size_t i = 0; i < in.size(); i++) {
        bool own = in[i].data.size() >= kOwnFrameMinBytes;
        size_t k = 0;
        while (k < index.count && index.frames[k].content_offset < offsets[i]) k++;
        if (!own) continue;
        ASSERT_LT(k, index.count) << i;
        EXPECT_EQ(index.frames[k].content_offset, offsets[i]) << i;
        EXPECT_EQ(index.frames[k].flags, kFrameEntryData) << i;
        uint64_t covered = 0;
        for (size_t j = k; covered < in[i].data.size(); j++, flagged++) {
            ASSERT_LT(j, index.count);
            EXPECT_EQ(index.frames[j].flags, j == k ? kFrameEntryData : kFrameEntryData | kFrameContinues);
            EXPECT_LE(index.frames[j].content, kFrameContentBytes);
            covered += index.frames[j].content;
        }
        EXPECT_EQ(covered, in[i].data.size()) << i;
    }
    EXPECT_EQ(flagged, 3u);  // big.dll in two, at.dat in one
    size_t unflagged = 0;
    for (size_t k = 0; k < index.count; k++) unflagged += index.frames[k].flags == 0;
    EXPECT_EQ(unflagged + flagged, index.count);
    free_frame_index(&index);

    // The same bytes whatever the number of workers, none included.
    EXPECT_TRUE(build_with_threads(in, 0) == payload);
    EXPECT_TRUE(build_with_threads(in, 3) == payload);

    // Read in order as one stream, the frames give every entry.
    PayloadStream stream;
    payload_stream_open(&stream, payload.data(), payload.size());
    wunit name[kNameCapacityUnits];
    uint64_t size;
    uint32_t checksum;
    for (const TestEntry& e : in) {
        ASSERT_TRUE(payload_read_entry_header(&stream, name, &size, &checksum));
        std::string data(size, '\0');
        payload_read(&stream, &data[0], size);
        EXPECT_TRUE(data == e.data);
    }
    EXPECT_FALSE(payload_read_entry_header(&stream, name, &size, &checksum));
    payload_stream_close(&stream);
}

// The payload with its index rewritten by change, its checksum and the
// trailer made anew, as a payload author would.
template <typename Change>
static std::vector<unsigned char> with_index(const std::vector<unsigned char>& payload, Change change) {
    FrameIndex index;
    EXPECT_EQ(read_frame_index(payload.data(), payload.size(), &index), kFrameIndexRead);
    std::vector<FrameInfo> frames(index.frames, index.frames + index.count);
    size_t frames_end = (size_t)(frames.back().offset + frames.back().compressed);
    free_frame_index(&index);
    change(frames);
    std::vector<unsigned char> out(payload.begin(), payload.begin() + frames_end);
    out.resize(frames_end + frame_index_bytes(frames.size()) + kTrailerBytes);
    write_frame_index(out.data() + frames_end, frames.data(), frames.size());
    write_little_endian(&out[out.size() - 8], out.size() - 8, 8);
    return out;
}

// The first frame of an entry's data of its own.
static size_t first_own_frame(const std::vector<FrameInfo>& frames) {
    size_t k = 0;
    while (frames[k].flags != kFrameEntryData) k++;
    return k;
}

TEST(PayloadFrames, AnIndexIsReadOnlyWhereItHolds) {
    std::vector<unsigned char> payload =
        build_payload({{u"a.exe", "x"}, {u"big.dll", pseudo_random_bytes(5 * kMiB, 7)}, {u"b", "bee"}});
    FrameIndex index;
    ASSERT_EQ(read_frame_index(payload.data(), payload.size(), &index), kFrameIndexRead);
    size_t head = (size_t)(index.frames[index.count - 1].offset + index.frames[index.count - 1].compressed);
    size_t count = index.count;
    free_frame_index(&index);
    size_t end = payload.size() - kTrailerBytes;
    // Bytes that do not read as an index are none; an index whose own
    // fields disagree is damage.
    struct ByteCase { const char* what; size_t at; unsigned char value; FrameIndexState state; } bytes[] = {
        {"the magic", head, 0x5F, kNoFrameIndex},
        {"the tag", head + 8, 'X', kNoFrameIndex},
        {"the whole size", end - 4, 0x10, kNoFrameIndex},
        {"the count", head + 12, (unsigned char)(count + 1), kFrameIndexDamaged},
        {"the size field", head + 4, 0x01, kFrameIndexDamaged},
        {"a frame's compressed size", head + kIndexHeadBytes, 0x01, kFrameIndexDamaged},
        {"a frame's content size", head + kIndexHeadBytes + 4, 0x01, kFrameIndexDamaged},
        {"the checksum", end - 8, 0x00, kFrameIndexDamaged},
    };
    for (const ByteCase& c : bytes) {
        std::vector<unsigned char> damaged = payload;
        damaged[c.at] = damaged[c.at] == c.value ? (unsigned char)(c.value + 1) : c.value;
        EXPECT_EQ(read_frame_index(damaged.data(), damaged.size(), &index), c.state) << c.what;
        EXPECT_EQ(index.frames, nullptr) << c.what;
    }
    // Rows rewritten with the checksum made anew: what the rows alone show.
    struct RowCase { const char* what; void (*change)(std::vector<FrameInfo>&); } rows[] = {
        {"a frame over the largest the packer writes",
         [](std::vector<FrameInfo>& f) { f[0].content = kFrameContentBytes + 1; }},
        {"an unknown flag", [](std::vector<FrameInfo>& f) { f[0].flags |= 4; }},
        {"a continuation first", [](std::vector<FrameInfo>& f) { f[0].flags = kFrameEntryData | kFrameContinues; }},
        {"a continuation of no entry's data",
         [](std::vector<FrameInfo>& f) { f[first_own_frame(f) + 1].flags = kFrameContinues; }},
        {"two rows merged", [](std::vector<FrameInfo>& f) {
             f[0].compressed += f[1].compressed;
             f[0].content += f[1].content;
             f.erase(f.begin() + 1);
         }},
    };
    for (const RowCase& c : rows) {
        std::vector<unsigned char> damaged = with_index(payload, c.change);
        FrameIndexState state = read_frame_index(damaged.data(), damaged.size(), &index);
        free_frame_index(&index);
        // Merged rows tile the bytes as before: only the frames' own headers
        // show them (below).
        EXPECT_EQ(state, strcmp(c.what, "two rows merged") == 0 ? kFrameIndexRead : kFrameIndexDamaged) << c.what;
    }
    // A payload of one frame and no index, as earlier packers wrote.
    std::vector<unsigned char> single = build_raw_payload(entry_bytes({{u"a.exe", "x"}}));
    for (unsigned char c : std::string(7, '\0') + std::string(8, '\x11')) single.push_back(c);
    EXPECT_EQ(read_frame_index(single.data(), single.size(), &index), kNoFrameIndex);
}

// What a frame's own header says against its row: a row that claims
// other content, a frame without its content size or a skippable frame.
TEST(PayloadFrames, AFrameFitsItsRowByItsOwnHeader) {
    std::vector<unsigned char> payload =
        build_payload({{u"a.exe", "x"}, {u"big.dll", pseudo_random_bytes(5 * kMiB, 7)}, {u"b", "bee"}});
    FrameIndex index;
    ASSERT_EQ(read_frame_index(payload.data(), payload.size(), &index), kFrameIndexRead);
    for (size_t k = 0; k < index.count; k++) {
        EXPECT_TRUE(frame_header_fits(payload.data(), &index.frames[k])) << k;
        for (int64_t lie : {-14, -1, 1}) {
            FrameInfo row = index.frames[k];
            row.content += lie;
            EXPECT_FALSE(frame_header_fits(payload.data(), &row)) << k << " " << lie;
        }
        FrameInfo merged = index.frames[k];
        if (k + 1 < index.count) {
            merged.compressed += index.frames[k + 1].compressed;
            merged.content += index.frames[k + 1].content;
            EXPECT_FALSE(frame_header_fits(payload.data(), &merged)) << k;
        }
    }
    free_frame_index(&index);
    // Frames without a content size (as earlier packers wrote) and a
    // skippable frame, each as the one row of an index.
    std::string content = entry_bytes({{u"a.exe", "x"}});
    std::vector<unsigned char> unsized = build_raw_payload_blocks({content});
    FrameInfo row = {kMagicBytes, unsized.size() - kMagicBytes, 0, content.size(), 0};
    EXPECT_FALSE(frame_header_fits(unsized.data(), &row));
    std::vector<unsigned char> skippable = {'Z', 'U', 'L', 0x50, 0x2A, 0x4D, 0x18, 2, 0, 0, 0, 'h', 'i'};
    FrameInfo skip_row = {kMagicBytes, skippable.size() - kMagicBytes, 0, 0, 0};
    EXPECT_FALSE(frame_header_fits(skippable.data(), &skip_row));
}

#ifdef _WIN32
static const char kDecodeError[] = "Error, couldn't decode attached data.\n";

struct ReadPlan {
    const char* what;
    bool may_skip;
    std::vector<bool> skip;  // per entry: passed over instead of read
};

// Frames decoded on threads give the bytes the stream gives in order,
// whether entries are read or passed over; a damaged frame is an error only
// where its bytes are read.
TEST(PayloadFrames, DecodedOnThreadsAsInOrder) {
    std::vector<TestEntry> in = mixed_entries();
    std::vector<unsigned char> payload = build_payload(in);
    size_t n = in.size();
    std::vector<bool> none(n, false), large(n, false), all(n, true);
    for (size_t i = 0; i < n; i++) large[i] = in[i].data.size() >= kOwnFrameMinBytes;
    std::vector<ReadPlan> plans = {{"everything, eagerly", false, none},
                                   {"everything, held back", true, none},
                                   {"large ones passed over", true, large},
                                   {"all passed over", true, all},
                                   {"large ones passed over, eagerly", false, large}};
    for (const ReadPlan& plan : plans) {
        PayloadStream stream;
        payload_stream_open(&stream, payload.data(), payload.size());
        payload_stream_read_ahead(&stream, plan.may_skip);
        ASSERT_NE(stream.frames, nullptr) << plan.what;
        wunit name[kNameCapacityUnits];
        uint64_t size;
        uint32_t checksum;
        for (size_t i = 0; i < n; i++) {
            ASSERT_TRUE(payload_read_entry_header(&stream, name, &size, &checksum)) << plan.what << " " << i;
            ASSERT_EQ(size, in[i].data.size());
            if (plan.skip[i]) {
                payload_skip(&stream, size);
                continue;
            }
            std::string data(size, '\0');
            // In the pass's chunks.
            for (uint64_t at = 0; at < size; at += 32768)
                payload_read(&stream, &data[at], std::min<uint64_t>(32768, size - at));
            EXPECT_TRUE(data == in[i].data) << plan.what << " " << i;
        }
        EXPECT_FALSE(payload_read_entry_header(&stream, name, &size, &checksum)) << plan.what;
        // The progress a window shows is the entry stream the pass took,
        // passed over or read: all of it by now.
        uint64_t done = 0, total = 0;
        payload_progress(&stream, &done, &total);
        EXPECT_EQ(total, entry_bytes(in).size()) << plan.what;
        EXPECT_EQ(done, total) << plan.what;
        payload_stream_close(&stream);
        EXPECT_EQ(stream.frames, nullptr);
    }

    // big.dll's second frame damaged. Damage in its data is never seen by
    // passing over it (nothing is decoded); damage to what passing trusts
    // (its header, or a row that lies about it, its checksum made anew)
    // stops the pass there and is the decode error, after every entry
    // before it: the stream never shifts.
    FrameIndex index;
    ASSERT_EQ(read_frame_index(payload.data(), payload.size(), &index), kFrameIndexRead);
    std::vector<uint64_t> offsets = data_offsets(in);
    size_t big = 31, k = 0;
    while (index.frames[k].content_offset < offsets[big]) k++;
    size_t second = (size_t)index.frames[k + 1].offset, second_bytes = (size_t)index.frames[k + 1].compressed;
    free_frame_index(&index);
    struct Damage { const char* what; std::vector<unsigned char> payload; bool seen_passing; };
    std::vector<Damage> damages = {
        {"a byte of its data", payload, false},
        {"its magic", payload, true},
        {"its row 14 bytes short",
         with_index(payload, [&](std::vector<FrameInfo>& f) { f[k + 1].content -= 14; }), true},
        {"its row 0 bytes long", with_index(payload, [&](std::vector<FrameInfo>& f) {
             f[k + 1].content = 0;
             f[k + 2].content += in[big].data.size() - kFrameContentBytes;
         }), true},
    };
    damages[0].payload[second + second_bytes / 2] ^= 0xFF;
    damages[1].payload[second] ^= 0xFF;
    for (const Damage& damage : damages) {
        for (bool pass_over : {true, false}) {
            PayloadStream stream;
            payload_stream_open(&stream, damage.payload.data(), damage.payload.size());
            wunit name[kNameCapacityUnits];
            uint64_t size;
            uint32_t checksum;
            size_t read = 0;
            bool same = true;
            static unsigned char chunk[32768];
            CapturedReport r = CAPTURE_REPORT({
                payload_stream_read_ahead(&stream, true);
                while (payload_read_entry_header(&stream, name, &size, &checksum)) {
                    if (pass_over && read == big) {
                        payload_skip(&stream, size);
                    } else {
                        uint32_t crc = 0;
                        for (uint64_t left = size; left > 0;) {
                            size_t n = (size_t)std::min<uint64_t>(left, sizeof chunk);
                            payload_read(&stream, chunk, n);
                            crc = crc32_update(crc, chunk, n);
                            left -= n;
                        }
                        same = same && data_matches_checksum(crc, checksum);
                    }
                    read++;
                }
            });
            payload_stream_close(&stream);
            std::string what = std::string(damage.what) + (pass_over ? ", passed over" : ", read");
            if (pass_over && !damage.seen_passing) {
                EXPECT_FALSE(r.reported) << what << ": " << r.text;
                EXPECT_EQ(read, n) << what;
                EXPECT_TRUE(same) << what;
            } else if (!r.reported) {
                // Damage in data that decodes: other bytes than were packed.
                EXPECT_FALSE(same) << what;
                EXPECT_FALSE(damage.seen_passing) << what;
            } else {
                EXPECT_EQ(r.text, kDecodeError) << what;
                EXPECT_EQ(read, big) << what;
            }
        }
    }
}
#endif
