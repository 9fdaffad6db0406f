// The folders a built executable uses on this machine, for the user running
// the packer, found and removed by the launcher's own rules (its template
// expanded as it would be, its versions and starts beside it, only what it
// wrote removed). Windows only: elsewhere there are none to find.
#pragma once

#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/pack/pe/pe_reader.h"

struct AppFolder {
    std::string path;
    uint64_t bytes = 0;
    bool this_version = false;  // the executable's own payload
    bool in_use = false;        // a start, or a process of the application, uses it
};

struct AppFolders {
    std::string target;     // the folder a start uses; empty when each start has its own
    std::string parent;     // where the application's folders are
    std::vector<AppFolder> folders;
};

// True, with what is there, on Windows; false elsewhere.
bool find_app_folders(const std::filesystem::path& executable, const LaunchSlot& slot, AppFolders* found);

// Removes this version's folders (with all_versions, every folder of the
// application's); each folder that stays goes to kept with why.
struct KeptFolder {
    std::string path;
    std::string why;
};
bool clean_app_folders(const std::filesystem::path& executable, const LaunchSlot& slot, bool all_versions,
                       std::vector<std::string>* removed, std::vector<KeptFolder>* kept);
