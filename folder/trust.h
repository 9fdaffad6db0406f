// When a file in the folder is trusted without being read.
//
// A record vouches for a file by content (the next start reads it for its
// CRC-32) or by listing: it is marked listed, with the size, last write and
// identity the folder's listing showed once its data was on the disk. A
// file the launcher wrote keeps all three until something writes,
// truncates, replaces, removes or restores it, so a file that still shows
// them is that file, unread, with one exception: a write within the same
// tick of the file system's clock as the facts were taken may leave them
// as they were. Such a file is read.
//
// Facts taken before the file's data reached the disk hold for the boot
// they were taken in: until the system restarts, its cache gives every
// reader the data the listing describes, whether or not it is on the disk
// yet; after a crash the listing may have reached the disk without the
// data. So a record vouches by listing at once, for its own boot, and for
// later boots only for files it marks durable (flushed before their facts
// were recorded); a record read in another boot vouches for the others by
// content (read_record_file withdraws their trust).
//
// The mark is granted only here, from what a listing showed (and kept by
// the record's writer only for files whose data it flushed), and taken
// back here. The warm check, the removal of the launcher's old files and
// an update taking the previous version's files all ask trusted_unread
// or open_file_trusted, and nothing else.
#pragma once

#include <stdint.h>

#include "folder/listing.h"
#include "payload/entry_list.h"

// A file whose last write lies this close to (or after) the time the facts
// were taken may still have been written in the same tick of the file
// system's clock, after its facts were taken, without them changing: it is
// checked by content. 2 s is the step of FAT's times, the coarsest there is.
enum : uint64_t { kRacyWindow = 20000000 };
bool write_is_racy(uint64_t write_time, uint64_t observed);

// True when shown (a listing's) gives exactly the facts entry is listed
// with, whatever their age.
bool listing_matches(const EntryInfo* entry, const ListedFile* shown);

// True when the file shown is the one entry's record (of time observed)
// vouches for by listing: it may be trusted without reading it.
bool trusted_unread(const EntryInfo* entry, const ListedFile* shown, uint64_t observed);

// The same for a file already open.
bool open_file_trusted(void* file, const EntryInfo* entry, uint64_t observed);

// entry takes the facts shown and is marked listed when they show a plain
// file of its size; durable only when they are the facts it had and it was
// durable already.
void grant_listing_trust(EntryInfo* entry, const ListedFile* shown);

// entry is vouched for by content only (its data may not be on the disk,
// or it changed since its facts were taken).
void withdraw_listing_trust(EntryInfo* entry);

// The identity of the system's current boot: the moment it started, as
// the system keeps it (moved when the clock is set, which costs one read of
// the files not yet durable, never a trust). VORTEL_ONEFILE_TEST_BOOT, when
// set, is mixed in: it can make one boot look like two, never two boots
// like one. Never 0.
uint64_t current_boot();

// Under a record of boot: in another boot, entries whose facts are not
// durable are vouched for by content only.
void trust_listings_of_boot(EntryList* entries, uint64_t boot);
