#include "tools/pack/run/inputs.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

// The time of the last write at the finest step the system keeps (the
// C++ library's clock is whole seconds on Windows, where a file rewritten
// within one second would look unchanged).
#ifdef _WIN32
InputFile input_of_attributes(const fs::path& path, const WIN32_FILE_ATTRIBUTE_DATA& found) {
    InputFile input;
    input.path = path;
    input.present = true;
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        input.size = ((uint64_t)found.nFileSizeHigh << 32) | found.nFileSizeLow;
    input.mtime = (int64_t)(((uint64_t)found.ftLastWriteTime.dwHighDateTime << 32) |
                            found.ftLastWriteTime.dwLowDateTime);
    return input;
}
#endif

InputFile input_as_now(const fs::path& path) {
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA found;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &found)) return input_of_attributes(path, found);
    InputFile input;
    input.path = path;
#else
    InputFile input;
    input.path = path;
    struct stat found;
    if (stat(path.c_str(), &found) != 0) return input;
    input.present = true;
    if (S_ISREG(found.st_mode)) input.size = (uint64_t)found.st_size;
    input.mtime = (int64_t)found.st_mtim.tv_sec * 1000000000 + found.st_mtim.tv_nsec;
#endif
    return input;
}
