// Files and folders the launcher may rename or remove: a regular file (or
// an empty folder) under exactly the name given, reached from the folder
// the removal works in through plain folders only: never a link, another
// reparse point, or anything through one, at any depth.
//
// A link where one of the launcher's files goes, or in place of a folder on
// the way to it, must never lead it to move or remove what the link points
// to. FILE_FLAG_OPEN_REPARSE_POINT covers only the last component, and
// under Wine a Linux symbolic link to a file does not even carry the
// reparse attribute (and renaming or deleting it by name acts on its
// target). So a name counts as plain only when the system's final path of
// what was opened is the final path of the root folder followed by the rest
// of the name exactly: a link anywhere below the root resolves elsewhere.
// The root itself may be reached through links (a profile folder moved
// with a junction); the launcher's own folder is the root of its work, and
// the folder holding the application's other folders is the root of theirs.
#pragma once

#include <stddef.h>

#include "common/wide.h"

// The folder a walk works in, with its final path found on first use and
// kept: a walk over thousands of files asks about one root. Each walk
// holds its own (on its own thread). Should the root become a link
// meanwhile, what is opened through it resolves elsewhere and no longer
// matches.
struct PlainRoot {
    const wunit* path;
    wunit final_path[kPathCapacityUnits];
    size_t final_units;  // 0 until found
};
void plain_root(PlainRoot* root, const wunit* path);

enum PlainOpen {
    kPlainOpened,   // *file is open
    kPlainMissing,  // nothing under the name
    kPlainBusy,     // someone holds it in a way that forbids access
    kPlainOther,    // a link, another reparse point, a folder, or reached through a link
};

// Opens the plain file at path, which begins with root and a backslash,
// with access (sharing everything), without following a link where the
// system can avoid it.
PlainOpen open_plain_file(PlainRoot* root, const wunit* path, unsigned long access, void** file);

// The same, sharing reading and removal only: nobody can write to the file
// while it is open this way, and it is not opened while anyone may (busy).
PlainOpen open_plain_file_unwritable(PlainRoot* root, const wunit* path, unsigned long access, void** file);

// True when path (below root) names a plain regular file.
bool is_plain_file(PlainRoot* root, const wunit* path);

// Removes a file opened by open_plain_file with DELETE access, and closes
// it. True when it is gone.
bool remove_opened_file(void* file);

// Removes the file at path (below root) when it is plain and nobody holds
// it in a way that forbids it (a running program, a file open without delete
// sharing). True when it is gone.
bool remove_plain_file(PlainRoot* root, const wunit* path);

// Removes the folder at path (below root) when it is empty, a plain folder
// and reached through plain folders. True when it is gone.
bool remove_empty_folder(PlainRoot* root, const wunit* path);
