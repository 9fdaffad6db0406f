// Folders the launcher filled and no start needs any more: its other
// folders beside the target (other versions, other starts' folders), and
// a per-start folder once its child has ended. Only what a record lists
// and nobody changed goes, then the launcher's own files, then the folder
// if that left it empty.
#pragma once

#include <stdint.h>

#include "common/wide.h"
#include "payload/entry_list.h"

// Removes the folders beside target whose names sibling_template's last
// component gives for another start or version (name_fits_last_component)
// and whose record names application, each once no start uses it (its
// marker can be removed) and no start is in its pass (its lock is free).
// stop (or nullptr) is a flag another thread may set to end the work
// between two files; what is left goes at a later start.
void remove_other_folders(const wunit* target, const wunit* sibling_template, const wunit* application,
                          const volatile long* stop);

// Calls visit for each folder beside target (no link) whose name
// sibling_template's last component gives for another start or version.
void for_each_other_folder(const wunit* target, const wunit* sibling_template, void (*visit)(void*, const wunit*),
                           void* context);

// Removes from folder the files of entries and pending that the launcher
// wrote and nobody changed since (observed: the time of the record they
// come from, folder/old_files), the folders they leave empty, the
// launcher's own files, and folder itself once empty. Everything is reached from the folder that holds folder, so
// that neither it nor anything in it is removed through a link.
void remove_written_folder(const wunit* folder, const EntryList* entries, const EntryList* pending,
                           uint64_t observed, const volatile long* stop);
