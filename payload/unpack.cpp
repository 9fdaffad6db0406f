#include "payload/unpack.h"

#include <windows.h>

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "paths/directories.h"
#include "payload/checksum.h"
#include "payload/names.h"

uint32_t file_checksum(const wunit* path) {
    // Readers and writers of the file elsewhere do not stop the check; a
    // file that cannot be opened simply counts as absent.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    // The whole 64-bit length: files of 4 GiB and more are checked entirely.
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file, &length)) {
        CloseHandle(file);
        return 0;
    }
    // Mapping fails for an empty file, which therefore gives 0 and is
    // always rewritten.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        CloseHandle(file);
        return 0;
    }
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) {
        CloseHandle(mapping);
        CloseHandle(file);
        return 0;
    }
    uint32_t crc = crc32_of(view, (uint64_t)length.QuadPart);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(file);
    return checksum_from_crc(crc);
}

void unpack_payload(PayloadStream* stream, const wunit* target_directory, wunit* child_path) {
    static wunit name[kNameCapacityUnits];
    static wunit entry_path[kPathCapacityUnits];
    static unsigned char chunk[kCopyChunkBytes];
    child_path[0] = 0;
    uint64_t size;
    uint32_t stored_checksum;
    while (payload_read_entry_header(stream, name, &size, &stored_checksum)) {
        // Names decide where files go: only plain relative paths below the
        // target directory are accepted, before anything is written.
        if (!entry_name_is_safe(name)) report_error(kMessageDecode);
        wide_copy(entry_path, kPathCapacityUnits, target_directory, "the entry path");
        wide_append_unit(entry_path, kPathCapacityUnits, '\\', "the entry path");
        wide_append(entry_path, kPathCapacityUnits, name, "the entry path");
        if (child_path[0] == 0) wide_copy(child_path, kPathCapacityUnits, entry_path, "the child path");

        // A stored checksum of 0 can never match a usable file (those give
        // 1 or more), but it would match "no file": such entries are always
        // written.
        bool writing = stored_checksum == 0 || file_checksum(entry_path) != stored_checksum;
        HANDLE out = INVALID_HANDLE_VALUE;
        if (writing) {
            create_parent_directories(entry_path);  // a failure shows in the open below
            out = CreateFileW(entry_path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (out == INVALID_HANDLE_VALUE) report_open_failure(entry_path);
        }
        // A file left alone still has its data read and dropped: entries
        // can only be reached in order.
        while (size > 0) {
            uint64_t n = size < kCopyChunkBytes ? size : kCopyChunkBytes;
            payload_read(stream, writing ? chunk : nullptr, n);
            DWORD written;
            if (writing && !WriteFile(out, chunk, (DWORD)n, &written, nullptr))
                report_system_error(kMessageUnpack, (long)GetLastError());
            size -= n;
        }
        if (writing) CloseHandle(out);
    }
}
