// A file or folder a run read, as it was before the run read it: a later
// run that finds it so again knows it is unchanged (the stamp), and a build
// system rebuilds when it changes (the depfile).
#pragma once

#include <stdint.h>

#include <filesystem>

struct InputFile {
    std::filesystem::path path;
    bool present = false;
    uint64_t size = 0;   // 0 for a folder
    int64_t mtime = 0;   // last write: 100 ns ticks on Windows, ns on Linux
};
InputFile input_as_now(const std::filesystem::path& path);

#ifdef _WIN32
struct _WIN32_FILE_ATTRIBUTE_DATA;
// The same from attributes already asked for (a listing's, or one query
// that also told what the name is).
InputFile input_of_attributes(const std::filesystem::path& path, const _WIN32_FILE_ATTRIBUTE_DATA& found);
#endif
