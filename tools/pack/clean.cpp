// vortel-pack clean: removes a built executable's folders for the current
// user, by the launcher's own rules: only what the launcher wrote, never
// through a link, never a folder in use. What stays is named, with why.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tools/pack/app_folders.h"
#include "tools/pack/commands.h"
#include "tools/pack/files.h"
#include "tools/pack/options.h"
#include "tools/pack/output.h"
#include "tools/pack/payload_file.h"
#include "tools/pack/pe_reader.h"

namespace fs = std::filesystem;

int command_clean(int argc, char** argv) {
    const char* file = nullptr;
    bool all_versions = false;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--all-versions") == 0) all_versions = true;
        else if (file == nullptr && strncmp(argv[i], "--", 2) != 0) file = argv[i];
        else fail_unexpected(argv[i]);
    }
    if (file == nullptr) fail(std::string("clean takes one file\n") + kUsage);
    fs::path path = path_arg(file);
    PayloadView view;
    LaunchSlot slot;
    load_built_executable(path, &view, &slot);
    std::vector<std::string> removed;
    std::vector<KeptFolder> kept;
    if (!clean_app_folders(path, slot, all_versions, &removed, &kept))
        fail("clean works on Windows, where the executable's folders are");
    for (const std::string& folder : removed) printf("removed %s\n", folder.c_str());
    for (const KeptFolder& k : kept) printf("kept %s: %s\n", k.path.c_str(), k.why.c_str());
    if (removed.empty() && kept.empty()) printf("nothing to remove\n");
    return kept.empty() ? 0 : 1;
}
