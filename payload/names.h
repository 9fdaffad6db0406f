// Which entry names may become files.
//
// Entry names come from the payload, outside the launcher's own code, and
// decide where files are written. Only plain relative paths below the target
// directory, made of components Windows keeps as ordinary files, are
// accepted.
#pragma once

#include <stddef.h>

#include "common/wide.h"
#include "payload/entry_list.h"

// Components beginning with this text (in any case) belong to the launcher:
// its partly written files and its record of the unpacked folder.
extern const char kReservedNamePrefix[];  // "~vortel-onefile"

// False for a name that is empty, absolute, carries a drive or device prefix,
// starts with a separator, has an empty, "." or ".." component, contains
// ":" (which would also open an alternate data stream) or a character
// Windows refuses in file names (control characters, < > " | ? *), holds a
// surrogate unit without its partner, has a
// component that
// Windows takes for a device (CON, PRN, AUX, NUL, COM0-9, LPT0-9 and the
// superscript-digit forms, CONIN$, CONOUT$; any case, any extension, spaces
// before the extension), a component ending in a dot or a space (Windows
// drops those, so two names would meet in one file), or a component using
// the launcher's reserved prefix. Both "\" and "/" separate components, as
// they do for Windows.
bool entry_name_is_safe(const wunit* name);

// True for the units Windows takes as path separators.
bool is_name_separator(wunit c);

// The names a payload's entries take, as Windows compares them (folded,
// "\" as the separator). One name for two files, or a file where another
// entry has a folder, could not both be written: each start would
// overwrite one with the other, or fail.
struct TakenNames {
    NameIndex files;    // folded file name -> entry number
    NameIndex folders;  // folded folder name -> the first entry below it
};

enum NameClash {
    kNoClash,
    kNameClashSameFile,       // another entry has this name
    kNameClashFileAndFolder,  // a file where another entry has a folder, or the reverse
};

// Notes entry number `number` under folded, its folded name. On a clash
// nothing is noted and *other receives the earlier entry's number.
NameClash take_entry_name(TakenNames* taken, const wunit* folded, size_t number, size_t* other);

void free_taken_names(TakenNames* taken);
