// The files of an application folder as a payload holds them: the main
// program first, then every other regular file sorted by UTF-16 name, each
// with the name the launcher will give it; and the folders with nothing
// packed below them. Everything a payload could not hold (names Windows
// refuses or keeps as one, links that lead nowhere, loops, special files,
// the run's own outputs) is refused here, before anything is read.
#pragma once

#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/pack/run/inputs.h"
#include "tools/pack/run/options.h"

struct SourceFile {
    std::filesystem::path path;
    std::u16string name;
    uint64_t size;
    InputFile before;  // as it was before it was read
};

// The files of app_dir (main_name first), leaving out left_out (the output
// being built) and the run's own files; folders receives every folder
// read (for a depfile: a file added changes one), empty_folders the
// folders with nothing packed below them, sorted. Refusals end the run.
std::vector<SourceFile> collect_files(const std::filesystem::path& app_dir, const std::string& main_name,
                                      const std::filesystem::path& left_out, const PayloadOptions& options,
                                      std::vector<InputFile>* folders, std::vector<std::u16string>* empty_folders);
