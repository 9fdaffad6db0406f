/*
 * Checks when a recorded file may be accepted without reading it, and how that mark is granted and
 * withdrawn. The first test starts each case from a record and a listing that agree, changes at
 * most one thing through a callback and asks trusted_unread, so a failure points at the single
 * fact that was missed. The second passes listings to grant_listing_trust, looks at what the entry
 * then holds, and withdraws the mark again.
 */
#include <gtest/gtest.h>

#include "folder/trust.h"

namespace {

const uint64_t kWritten = 133000000000000000ull;

EntryInfo listed_entry() {
    EntryInfo entry = {};
    entry.size = 4096;
    entry.listed = true;
    entry.write_time = kWritten;
    entry.file_index = 0x42;
    entry.volume = 0xbeef;
    return entry;
}

ListedFile shown_as_listed() {
    return ListedFile{true, 4096, kWritten, 0x42, 0xbeef};
}

}  // namespace

// A file is trusted unread only when every fact its record listed is shown
// again, and its last write lay outside the racy window when the record's
// facts were taken.
TEST(Trust, OnlyAFileShowingEveryListedFactOutsideTheRacyWindowIsTrustedUnread) {
    // The window's edge is inclusive: a write exactly kRacyWindow before the observation passes,
    // one unit less does not. An observation one unit before the write must fail too, though
    // observed minus write time would wrap to 2^64 - 1 in uint64_t and look long ago.
    struct Case {
        const char* what;
        // Receives the entry, the shown file and the observation time, each fresh for the case,
        // and edits them in place.
        void (*change)(EntryInfo*, ListedFile*, uint64_t*);
        bool trusted;
    } cases[] = {
        {"as listed, long ago", [](EntryInfo*, ListedFile*, uint64_t*) {}, true},
        {"written exactly one window before",
         [](EntryInfo*, ListedFile*, uint64_t* observed) { *observed = kWritten + kRacyWindow; }, true},
        {"written within the window",
         [](EntryInfo*, ListedFile*, uint64_t* observed) { *observed = kWritten + kRacyWindow - 1; }, false},
        {"written after the facts were taken",
         [](EntryInfo*, ListedFile*, uint64_t* observed) { *observed = kWritten - 1; }, false},
        {"vouched for by content only", [](EntryInfo* e, ListedFile*, uint64_t*) { e->listed = false; }, false},
        {"not shown", [](EntryInfo*, ListedFile* f, uint64_t*) { f->present = false; }, false},
        {"another size", [](EntryInfo*, ListedFile* f, uint64_t*) { f->size++; }, false},
        {"another last write", [](EntryInfo*, ListedFile* f, uint64_t*) { f->write_time++; }, false},
        {"another file (replaced)", [](EntryInfo*, ListedFile* f, uint64_t*) { f->file_index++; }, false},
        {"another volume", [](EntryInfo*, ListedFile* f, uint64_t*) { f->volume++; }, false},
    };
    for (const Case& c : cases) {
        EntryInfo entry = listed_entry();
        ListedFile shown = shown_as_listed();
        uint64_t observed = kWritten + 10 * kRacyWindow;
        c.change(&entry, &shown, &observed);
        EXPECT_EQ(trusted_unread(&entry, &shown, observed), c.trusted) << c.what;
    }
}

// The mark is granted from a listing only for a plain file of the entry's
// size, and always with the facts shown.
TEST(Trust, GrantedOnlyForAPlainFileOfTheEntrysSize) {
    struct Case {
        ListedFile shown;
        bool listed;
    } cases[] = {
        {{true, 4096, 7, 8, 9}, true},
        {{true, 4095, 7, 8, 9}, false},
        {{false, 4096, 7, 8, 9}, false},
    };
    for (const Case& c : cases) {
        EntryInfo entry = listed_entry();
        // Starting from the opposite of the expected mark shows that the grant both sets and
        // clears it.
        entry.listed = !c.listed;
        grant_listing_trust(&entry, &c.shown);
        EXPECT_EQ(entry.listed, c.listed);
        // 7, 8 and 9 differ from the values of listed_entry, so they can only have come from the
        // listing; they are taken over even when the mark is refused.
        EXPECT_EQ(entry.write_time, 7u);
        EXPECT_EQ(entry.file_index, 8u);
        EXPECT_EQ(entry.volume, 9u);
        withdraw_listing_trust(&entry);
        // In the first row size and facts match and the observation is ten windows after the
        // write, so only the withdrawn mark can cause the refusal.
        EXPECT_FALSE(trusted_unread(&entry, &c.shown, 7 + 10 * kRacyWindow));
    }
}
