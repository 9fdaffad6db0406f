#include "folder/file_checksum.h"

#include <windows.h>
#include <stdlib.h>

#include "paths/brief_locks.h"
#include "payload/checksum.h"

static const uint64_t kAnySize = ~(uint64_t)0;

// Opens the file at path for checksumming. Readers and writers of the file
// elsewhere do not stop the check; a program holding it without read sharing
// for a moment (a scanner) is waited out; a file that still cannot be opened
// counts as absent.
static HANDLE open_for_check(const wunit* path) {
    BriefLockWait wait = {};
    for (;;) {
        HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        DWORD code = GetLastError();
        // A folder where the file goes also answers "access denied": no
        // one's brief hold, nothing to wait for.
        if (code == ERROR_ACCESS_DENIED) {
            DWORD attributes = GetFileAttributesW(path);
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return file;
        }
        if (!wait_out_brief_lock(&wait, code)) return file;
    }
}

// Checksums the file when its length is expected_size (any length when
// expected_size is kAnySize); 0 otherwise, and for an empty file. The file
// is read in chunks through buffer (kChecksumChunkBytes): under Wine that
// costs a third of mapping it, and it holds no more than one chunk in memory.
uint32_t checksum_open_file(void* file, uint64_t expected_size, unsigned char* buffer) {
    // The whole 64-bit length: files of 4 GiB and more are checked entirely.
    LARGE_INTEGER length;
    bool usable = GetFileSizeEx(file, &length) && length.QuadPart > 0;
    // A file of another length is changed whatever it holds; it is not read.
    if (expected_size != kAnySize && (uint64_t)length.QuadPart != expected_size) usable = false;
    uint32_t crc = 0;
    uint64_t left = usable ? (uint64_t)length.QuadPart : 0;
    while (left > 0) {
        DWORD got = 0;
        DWORD want = left < kChecksumChunkBytes ? (DWORD)left : (DWORD)kChecksumChunkBytes;
        // A file cut short while it is read is not usable either.
        if (!ReadFile(file, buffer, want, &got, nullptr) || got == 0) {
            usable = false;
            break;
        }
        crc = crc32_update(crc, buffer, got);
        left -= got;
    }
    return usable ? checksum_from_crc(crc) : 0;
}

static uint32_t checksum_file(const wunit* path, uint64_t expected_size, unsigned char* buffer) {
    HANDLE file = open_for_check(path);
    if (file == INVALID_HANDLE_VALUE) return 0;
    uint32_t checksum = checksum_open_file(file, expected_size, buffer);
    CloseHandle(file);
    return checksum;
}

uint32_t file_checksum(const wunit* path) {
    unsigned char* chunk = static_cast<unsigned char*>(malloc(kChecksumChunkBytes));
    uint32_t checksum = chunk != nullptr ? checksum_file(path, kAnySize, chunk) : 0;
    free(chunk);
    return checksum;
}

uint32_t file_checksum_of_size(const wunit* path, uint64_t size, unsigned char* buffer) {
    return checksum_file(path, size, buffer);
}

