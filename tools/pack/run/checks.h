// Mistakes about what a run reads and writes, refused before any work.
#pragma once

#include <filesystem>
#include <string>

// Refuses, before any work, a file the run would write (output, depfile,
// stamp) that is a folder, one of its inputs (the main program, the payload
// being built from, the icon) or another of its writes; an output that is a
// file of the folder being packed (but an earlier output of this packer
// there, which is left out of the payload) or read-only (unless force); a
// depfile or stamp that lies in the folder. Creates the output's folder
// when it is missing.
struct OutputChecks {
    std::filesystem::path app_dir;
    std::filesystem::path main_program;
    std::filesystem::path payload;
    std::filesystem::path icon;
    std::filesystem::path depfile;
    std::filesystem::path stamp;
    bool force = false;
};
void check_output(const std::filesystem::path& output, const OutputChecks& checks);

// The folder to pack and its main program, judged before any other work:
// a folder that is not there is named as such; ends the run otherwise.
std::filesystem::path check_app_dir(const std::filesystem::path& app_dir, const std::string& main_name);

// True for a file this packer wrote: a built executable or a payload.
bool is_packer_output(const std::filesystem::path& path);
