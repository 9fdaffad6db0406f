// The folder's in-use marker, "~vortel-onefile.inuse": every start holds it
// open, without delete sharing, from its pass until its child ends, so a
// folder whose marker can be removed is used by no start.
#pragma once

#include "common/wide.h"

extern const char kInUseName[];

// Opens (creating when missing) folder's marker and holds it; the handle,
// or nullptr when it could not be had.
void* hold_in_use_marker(const wunit* folder);
void let_go_of_in_use_marker(void* marker);

// True when no start holds folder's marker: it was not there, or it is now
// removed. folder lies below root (folder/plain_file).
bool take_unused_marker(const wunit* root, const wunit* folder);
