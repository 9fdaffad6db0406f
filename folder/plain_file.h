// Files the launcher may rename or remove: regular files under exactly the
// name given, never a link, another reparse point or a folder.
//
// A link where one of the launcher's files goes must never lead it to move
// or remove what the link points to. On Windows a link carries the reparse
// attribute. Under Wine a Linux symbolic link to a file does not, and
// renaming or deleting it by name acts on its target; so a file also counts
// as plain only when the system's final path for it is its own folder's
// final path and its own name.
#pragma once

#include "common/wide.h"

// True when path names a plain regular file.
bool is_plain_file(const wunit* path);

enum PlainOpen {
    kPlainOpened,   // *file is open
    kPlainMissing,  // nothing under the name
    kPlainBusy,     // someone holds it in a way that forbids access
    kPlainOther,    // a link, another reparse point or a folder
};

// Opens the plain file at path with access (sharing everything), without
// following a link where the system can avoid it.
PlainOpen open_plain_file(const wunit* path, unsigned long access, void** file);

// Removes a file opened by open_plain_file with DELETE access, and closes
// it. True when it is gone.
bool remove_opened_file(void* file);

// Removes the file at path when it is plain and nobody holds it in a way
// that forbids it (a running program, a file open without delete sharing).
// True when it is gone.
bool remove_plain_file(const wunit* path);
