// Removing the launcher's own leftovers from the target folder.
//
// The leftovers folder/launcher_files names: temporary files a killed pass
// can leave behind, and files of a running older version set aside. Every
// start removes those it finds, under the folder's lock.
#pragma once

#include <stdint.h>

#include "common/wide.h"
#include "folder/plain_file.h"
#include "payload/entry_list.h"

// A file in use that a new one replaced is kept in its folder as
// "~vortel-onefile-<pid>-<n>-s<size>-t<last write>.old" (both 16 hex
// digits) until nothing holds it: suffix (kSetAsideSuffixUnits + 1 units)
// becomes the part from "-s" on.
enum : size_t { kSetAsideSuffixUnits = 2 + 16 + 2 + 16 + 4 };
void set_aside_suffix(wunit* suffix, uint64_t size, uint64_t last_write);


// Looks in the target folder and in every folder that entries name, and
// removes each file whose name begins with "~vortel-onefile", but the
// record, the in-use marker and the vouch file: only plain files (never through a link), and only those nobody
// holds (a set-aside program still running stays for a later start). A
// set-aside file whose size or last write is no longer the one its name
// records was changed by the program that kept it: it stays.
// folder is root (folder/plain_file) or below it.
void remove_leftovers(PlainRoot* root, const wunit* folder, const EntryList* entries);
