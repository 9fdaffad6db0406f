// Where an entry's file lives in the target folder, and how Windows
// compares entry names. Every part of the folder room builds its paths here.
#pragma once

#include "common/wide.h"

// path (kPathCapacityUnits) becomes folder, a backslash and name, with "/"
// written as "\" so that every level is a folder to Windows and to
// directory creation alike. False, leaving path undefined, when it does not
// fit.
bool entry_path_of(wunit* path, const wunit* folder, const wunit* name);

// path (kPathCapacityUnits) becomes folder, a backslash and one of the
// launcher's own file names (ASCII). A path too long is fatal: the folder's
// own entries already fit.
void launcher_file_path(wunit* path, const wunit* folder, const char* file_name);

// Room a folder's path must leave for the launcher's own files in it (a
// backslash, the longest of their names, the terminator).
enum : size_t { kLauncherFileRoomUnits = 32 };

// The length of name's folder part ("a\\b" of "a\\b\\c.dll", "/" counting as
// "\\"), 0 for a name in the top folder.
size_t folder_part_units(const wunit* name);

// folded (kNameCapacityUnits) becomes name as Windows compares names: "/"
// as "\", and one case (the system's invariant upper-case mapping).
void fold_entry_name(wunit* folded, const wunit* name);
