// Measures the two ways of checksumming the unpacked files under Wine:
// mapping each whole file (what the launcher does) and reading it in 64 KB
// chunks. Prints "map <seconds> read <seconds>" for the folder given.
#include <windows.h>
#include <stdio.h>
#include <zlib.h>

#include <string>
#include <vector>

// Times two ways of computing zlib CRC-32 over one list of files. The list is gathered before the
// clock starts, so walking the folders counts in neither figure. The mapping pass covers the whole
// list first, so the reading pass meets files that were already opened once. Each pass XORs its
// checksums into one value, and the exit status is 0 only if both values agree.
static double now() {
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return (double)counter.QuadPart / frequency.QuadPart;
}

static void list_files(const std::wstring& dir, std::vector<std::wstring>* files) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = data.cFileName;
        // The wildcard also returns the folder itself and its parent; following either would
        // recurse without end.
        if (name == L"." || name == L"..") continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) list_files(dir + L"\\" + name, files);
        else files->push_back(dir + L"\\" + name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

static unsigned long by_mapping(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER length;
    GetFileSizeEx(file, &length);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    unsigned long crc = 0;
    // Windows refuses to map an empty file, so its checksum stays 0, the same value by_reading
    // gives when it reads no bytes.
    if (mapping != nullptr) {
        const Bytef* view = static_cast<const Bytef*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        crc = crc32(0, view, (uInt)length.QuadPart);
        UnmapViewOfFile(view);
        CloseHandle(mapping);
    }
    CloseHandle(file);
    return crc;
}

static unsigned long by_reading(const std::wstring& path) {
    static Bytef buffer[65536];
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Feeding each chunk's result into the next call gives the CRC of the whole file, wherever the
    // chunks are cut.
    unsigned long crc = 0;
    DWORD n;
    while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) crc = crc32(crc, buffer, n);
    CloseHandle(file);
    return crc;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 1;
    std::vector<std::wstring> files;
    list_files(argv[1], &files);
    double start = now();
    unsigned long a = 0, b = 0;
    for (const std::wstring& f : files) a ^= by_mapping(f);
    double mapped = now();
    for (const std::wstring& f : files) b ^= by_reading(f);
    double read = now();
    printf("map %.3f read %.3f\n", mapped - start, read - mapped);
    return a == b ? 0 : 1;
}
