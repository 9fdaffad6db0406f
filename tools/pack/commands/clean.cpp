// vortel-pack clean: removes a built executable's folders for the current
// user, by the launcher's own rules: only what the launcher wrote, never
// through a link, never a folder in use. What stays is named, with why.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tools/pack/installed/app_folders.h"
#include "tools/pack/commands/commands.h"
#include "tools/pack/io/files.h"
#include "tools/pack/run/options.h"
#include "tools/pack/io/output.h"
#include "tools/pack/payload/payload_file.h"
#include "tools/pack/pe/pe_reader.h"

namespace fs = std::filesystem;

int command_clean(int argc, char** argv) {
    bool all_versions = false;
    PayloadView view;
    LaunchSlot slot;
    fs::path path = load_executable_argument(argc, argv, "clean", "--all-versions", &all_versions, &view, &slot);
    std::vector<std::string> removed;
    std::vector<KeptFolder> kept;
    if (!clean_app_folders(path, slot, all_versions, &removed, &kept))
        fail("clean works on Windows, where the executable's folders are");
    for (const std::string& folder : removed) printf("removed %s\n", folder.c_str());
    for (const KeptFolder& k : kept) printf("kept %s: %s\n", k.path.c_str(), k.why.c_str());
    if (removed.empty() && kept.empty()) printf("nothing to remove\n");
    return kept.empty() ? 0 : 1;
}
