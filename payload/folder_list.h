// The payload's empty folders: folders of the application that hold no
// file, which the entry stream has no form for (it names files only). They
// lie in a zstd skippable frame of their own just before the frame index,
// so that every reader that decodes the frames in order passes over it and
// reads the entries as before:
//
//     magic        4 bytes  kFolderListMagic
//     size         4 bytes  what follows, up to the end of the list
//     tag          4 bytes  "ZULD"
//     count        4 bytes  number of folders
//     per folder   its name's units (2 bytes, 1 to 1023) and the UTF-16LE
//                  units, relative and "\"-separated as entry names are
//     checksum     4 bytes  CRC-32 of tag, count and folders
//     whole size   4 bytes  the list frame's bytes, magic included
//
// Its last field is read from just before the index, as the index's is
// from just before the trailer. Without empty folders there is no list.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/wide.h"

enum : uint32_t { kFolderListMagic = 0x184D2A5F };
enum : size_t { kFolderListHeadBytes = 16, kFolderListTailBytes = 8 };

extern const unsigned char kFolderListTag[4];  // "ZULD"

// The list frame that ends at end (the index's first byte): its bytes, 0
// when none ends there. A frame that reads as a list but whose checksum or
// lengths do not hold counts as damage (*damaged).
size_t folder_list_bytes_before(const unsigned char* payload, uint64_t end, bool* damaged);

// The payload's list, before the index whose length the payload's last
// bytes before the trailer give: *list and its bytes, 0 when there is none;
// *damaged for one that reads as a list but does not hold.
size_t find_folder_list(const unsigned char* payload, uint64_t length, const unsigned char** list, bool* damaged);

// Calls visit with each folder's name (a terminated copy) of the list of
// list_bytes at list; false when a name is not one a start could make
// (payload/names entry_name_is_safe), without visiting the rest.
bool for_each_listed_folder(const unsigned char* list, size_t list_bytes, void (*visit)(void*, const wunit*),
                            void* context);

