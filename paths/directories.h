// Creation of the directories above the files being unpacked.
//
// Directories known to exist are remembered for the run (up to 1024), so
// that the many files sharing a directory cost one creation call, not one
// each. The user's profile folder is known from the start, so the walk
// upwards never tries to create it or anything above it.
#pragma once

#include "common/wide.h"

// True when the directory exists afterwards.
bool create_directory(const wunit* path);

// Forgets every directory remembered as existing (but the profile folder):
// for when one may have been removed since.
void forget_known_directories();

// True when this process created the folder holding the file at path (it
// was remembered then): nothing but what this process put there since, or
// another program racing it, can be in it.
bool parent_directory_is_new(const wunit* path);

// Removes the folders this process created that are empty, deepest first:
// for a pass that failed, as the process ends.
void remove_made_directories();

// True when path names an existing folder (a file of that name is none).
bool is_directory(const wunit* path);

// Makes sure the directory holding the file at path exists, creating
// missing ones from the top down. True when it does.
bool create_parent_directories(const wunit* path);

// Makes sure the directory at path exists, creating missing ones from the
// top down. True when it does.
bool create_directory_and_parents(const wunit* path);

// Test seam: the directory-creation call, CreateDirectoryW by default.
typedef int(__stdcall* CreateDirectoryFunction)(const wunit* path, void* security);
void set_create_directory_function(CreateDirectoryFunction function);
