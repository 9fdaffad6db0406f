#include "payload/folder_list.h"

#include <string.h>

#include "payload/checksum.h"
#include "payload/format.h"
#include "payload/names.h"

const unsigned char kFolderListTag[4] = {'Z', 'U', 'L', 'D'};

size_t folder_list_bytes_before(const unsigned char* payload, uint64_t end, bool* damaged) {
    *damaged = false;
    if (end < kMagicBytes + kFolderListHeadBytes + kFolderListTailBytes) return 0;
    uint64_t whole = read_little_endian(payload + end - 4, 4);
    if (whole < kFolderListHeadBytes + kFolderListTailBytes || whole > end - kMagicBytes) return 0;
    const unsigned char* head = payload + end - whole;
    if (read_little_endian(head, 4) != kFolderListMagic || memcmp(head + 8, kFolderListTag, 4) != 0) return 0;
    const unsigned char* tail = head + whole - kFolderListTailBytes;
    *damaged = read_little_endian(head + 4, 4) != whole - 8 ||
               read_little_endian(tail, 4) != crc32_of(head + 8, (uint64_t)(tail - (head + 8)));
    return *damaged ? 0 : (size_t)whole;
}

size_t find_folder_list(const unsigned char* payload, uint64_t length, const unsigned char** list, bool* damaged) {
    *damaged = false;
    *list = nullptr;
    if (length < kMagicBytes + kTrailerBytes + 4) return 0;
    uint64_t end = length - kTrailerBytes;
    uint64_t index_bytes = read_little_endian(payload + end - 4, 4);
    if (index_bytes > end - kMagicBytes) return 0;
    size_t bytes = folder_list_bytes_before(payload, end - index_bytes, damaged);
    if (bytes != 0) *list = payload + end - index_bytes - bytes;
    return bytes;
}

bool for_each_listed_folder(const unsigned char* list, size_t list_bytes, void (*visit)(void*, const wunit*),
                            void* context) {
    uint64_t count = read_little_endian(list + 12, 4);
    size_t at = kFolderListHeadBytes, end = list_bytes - kFolderListTailBytes;
    wunit name[kNameCapacityUnits];
    for (uint64_t i = 0; i < count; i++) {
        if (end - at < 2) return false;
        size_t units = (size_t)read_little_endian(list + at, 2);
        at += 2;
        if (units == 0 || units >= kNameCapacityUnits || (end - at) / 2 < units) return false;
        for (size_t u = 0; u < units; u++) name[u] = (wunit)read_little_endian(list + at + 2 * u, 2);
        name[units] = 0;
        at += 2 * units;
        if (wide_length(name) != units || !entry_name_is_safe(name)) return false;
        visit(context, name);
    }
    return at == end;
}
