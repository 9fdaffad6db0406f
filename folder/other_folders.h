// The application's other folders beside the target (other versions,
// other starts' folders): found by the template's last component, and
// removed once no start uses them (what goes of each, folder/removal).
#pragma once

#include "common/wide.h"

// Removes the folders beside target whose names sibling_template's last
// component gives for another start or version (name_fits_last_component)
// and whose record names application, each once no start uses it (its
// marker can be removed) and no start is in its pass (its lock is free).
// stop (or nullptr) is a flag another thread may set to end the work
// between two files; what is left goes at a later start.
void remove_other_folders(const wunit* target, const wunit* sibling_template, const wunit* application,
                          const volatile long* stop);

// What became of a folder remove_application_folder was given.
enum FolderRemoval {
    kFolderRemoved,
    kFolderNotApplications,  // no whole record naming the application: left alone
    kFolderStarting,         // a start is in its pass there
    kFolderInUse,            // a start, or a process of the application, uses it
    kFolderKeptFiles,        // what stays was not the launcher's, changed, or held
};

// Removes one folder of application's as remove_other_folders does, what
// the launcher wrote there and nothing else, and says what became of it.
FolderRemoval remove_application_folder(const wunit* folder, const wunit* application, const volatile long* stop);

// Calls visit for each folder beside target (no link) whose name
// sibling_template's last component gives for another start or version.
void for_each_other_folder(const wunit* target, const wunit* sibling_template, void (*visit)(void*, const wunit*),
                           void* context);
