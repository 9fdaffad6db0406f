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
InputFile input_as_now(const fs::path& path) {
    InputFile input;
    input.path = path;
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA found;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &found)) return input;
    input.present = true;
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        input.size = ((uint64_t)found.nFileSizeHigh << 32) | found.nFileSizeLow;
    input.mtime = (int64_t)(((uint64_t)found.ftLastWriteTime.dwHighDateTime << 32) |
                            found.ftLastWriteTime.dwLowDateTime);
#else
    struct stat found;
    if (stat(path.c_str(), &found) != 0) return input;
    input.present = true;
    if (S_ISREG(found.st_mode)) input.size = (uint64_t)found.st_size;
    input.mtime = (int64_t)found.st_mtim.tv_sec * 1000000000 + found.st_mtim.tv_nsec;
#endif
    return input;
}
