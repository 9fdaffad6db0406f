/*
 * Compares the size, last write and identity kept in an entry with what a listing or an open
 * handle shows. The listed flag gates every comparison, and granting or withdrawing trust changes
 * that flag.
 */
#include "folder/trust.h"

#include <windows.h>

bool write_is_racy(uint64_t write_time, uint64_t observed) {
    // A write exactly 20000000 ticks before observed is not racy, one 19999999 before is; a write
    // time later than observed is racy too.
    return write_time + kRacyWindow > observed;
}

bool listing_matches(const EntryInfo* entry, const ListedFile* shown) {
    return entry->listed && shown->present && shown->size == entry->size && shown->write_time == entry->write_time &&
           shown->file_index == entry->file_index && shown->volume == entry->volume;
}

bool trusted_unread(const EntryInfo* entry, const ListedFile* shown, uint64_t observed) {
    return listing_matches(entry, shown) && !write_is_racy(entry->write_time, observed);
}

static uint64_t two_halves(DWORD high, DWORD low) {
    // The cast must come before the shift: shifting a 32-bit DWORD by 32 is undefined.
    return ((uint64_t)high << 32) | low;
}

bool open_file_trusted(void* file, const EntryInfo* entry, uint64_t observed) {
    // Both tests need only the record, so a refusal here costs no file query.
    if (!entry->listed || write_is_racy(entry->write_time, observed)) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return false;
    ListedFile shown = {true, two_halves(info.nFileSizeHigh, info.nFileSizeLow),
                        two_halves(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime),
                        two_halves(info.nFileIndexHigh, info.nFileIndexLow), info.dwVolumeSerialNumber};
    return trusted_unread(entry, &shown, observed);
}

void grant_listing_trust(EntryInfo* entry, const ListedFile* shown) {
    entry->write_time = shown->write_time;
    entry->file_index = shown->file_index;
    entry->volume = shown->volume;
    // The entry's size is compared, not overwritten, so a file of another size leaves the entry
    // unlisted though its other facts were copied.
    entry->listed = shown->present && shown->size == entry->size;
}

void withdraw_listing_trust(EntryInfo* entry) {
    // The stored facts stay, but listing_matches fails on the flag alone.
    entry->listed = false;
}
