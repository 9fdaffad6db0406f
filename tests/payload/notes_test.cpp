// The journal's and the vouch file's byte layouts (payload/launcher_notes):
// what a start after a killed one reads back, and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payload/launcher_notes.h"

namespace {

struct Read {
    std::vector<std::u16string> names;
    std::vector<uint64_t> sizes;
};

void collect(void* context, const wunit* name, uint64_t size, uint32_t) {
    Read* read = static_cast<Read*>(context);
    read->names.push_back(std::u16string(name, name + wide_length(name)));
    read->sizes.push_back(size);
}

std::vector<unsigned char> note(const std::u16string& name, uint64_t size) {
    unsigned char out[kJournalNoteMostBytes];
    std::u16string terminated = name + u'\0';
    size_t bytes = journal_note(out, reinterpret_cast<const wunit*>(terminated.c_str()), size, 7);
    return std::vector<unsigned char>(out, out + bytes);
}

}  // namespace

TEST(LauncherNotes, JournalNotesReadBackUntilOneIsCutShort) {
    std::vector<unsigned char> journal = note(u"app.exe", 100);
    std::vector<unsigned char> second = note(u"lib\\a.dll", 5);
    journal.insert(journal.end(), second.begin(), second.end());
    std::vector<unsigned char> third = note(u"x.txt", 1);
    struct Case { const char* what; std::vector<unsigned char> bytes; bool usable; size_t read; } cases[] = {
        {"two notes", journal, true, 2},
        {"a third cut short", [&] { auto b = journal; b.insert(b.end(), third.begin(), third.begin() + 7); return b; }(),
         true, 2},
        {"a name outside the folder", [&] { auto b = journal; auto bad = note(u"..\\x", 1);
                                            b.insert(b.end(), bad.begin(), bad.end()); return b; }(), false, 2},
        {"a 0 unit inside a name", [&] { auto b = note(u"app.ex", 9); b[0] = 7; b.insert(b.begin() + 14, {0, 0});
                                          return b; }(), false, 0},
        {"empty", {}, true, 0},
    };
    for (const Case& c : cases) {
        Read read;
        EXPECT_EQ(read_journal_notes(c.bytes.data(), c.bytes.size(), collect, &read), c.usable) << c.what;
        EXPECT_EQ(read.names.size(), c.read) << c.what;
    }
    Read read;
    read_journal_notes(journal.data(), journal.size(), collect, &read);
    EXPECT_TRUE(read.names == (std::vector<std::u16string>{u"app.exe", u"lib\\a.dll"}));
    EXPECT_TRUE(read.sizes == (std::vector<uint64_t>{100, 5}));
}

TEST(LauncherNotes, VouchFileReadsBackAndRefusesWhatItCannotBe) {
    const unsigned char record[] = {'r', 'e', 'c'};
    const bool marks[] = {true, false};
    VouchHead head = {true, 0x1122, 0x3344};
    std::vector<unsigned char> vouch(vouch_bytes(sizeof record, 2));
    write_vouch(vouch.data(), &head, record, sizeof record, marks, 2);
    VouchHead got;
    const unsigned char *rec = nullptr, *got_marks = nullptr;
    size_t rec_bytes = 0, mark_bytes = 0;
    ASSERT_TRUE(read_vouch(vouch.data(), vouch.size(), &got, &rec, &rec_bytes, &got_marks, &mark_bytes));
    EXPECT_TRUE(got.record_present);
    EXPECT_EQ(got.record_file_index, 0x1122u);
    EXPECT_EQ(got.record_write_time, 0x3344u);
    EXPECT_EQ(std::string(rec, rec + rec_bytes), "rec");
    EXPECT_EQ(std::vector<unsigned char>(got_marks, got_marks + mark_bytes), (std::vector<unsigned char>{1, 0}));
    struct Case { const char* what; size_t at; unsigned char value; } cases[] = {
        {"the magic", 0, 'X'}, {"the present flag", 8, 2}, {"the record's length", 25, 0xFF},
        {"a mark", kVouchHeadBytes + 3, 2},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> damaged = vouch;
        damaged[c.at] = c.value;
        EXPECT_FALSE(read_vouch(damaged.data(), damaged.size(), &got, &rec, &rec_bytes, &got_marks, &mark_bytes))
            << c.what;
    }
    EXPECT_FALSE(read_vouch(vouch.data(), kVouchHeadBytes - 1, &got, &rec, &rec_bytes, &got_marks, &mark_bytes));
}
