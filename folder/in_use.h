// Whether a folder is in use, by a start or by the application.
//
// The in-use marker, "~vortel-onefile.inuse": every start holds it open,
// without delete sharing, from its pass until its child ends, so a folder
// whose marker can be removed is used by no start. The folder's job: the
// launcher starts its child in a job object named for the folder's
// identity, which the processes the child starts join too (an application
// that hands off to a second process and ends, a relaunch, a tray starter),
// so a folder whose job has active processes is still used by the
// application after its launcher has ended.
#pragma once

#include "common/wide.h"
#include "folder/launcher_files.h"
#include "folder/plain_file.h"


// Opens (creating when missing) folder's marker and holds it; the handle,
// or nullptr when it could not be had.
void* hold_in_use_marker(const wunit* folder);
void let_go_of_in_use_marker(void* marker);

// True when no start holds folder's marker: it was not there, or it is now
// removed. folder lies below root (folder/plain_file).
bool take_unused_marker(PlainRoot* root, const wunit* folder);

// True when no start holds folder's marker, leaving it in place.
bool in_use_marker_is_free(const wunit* folder);

// The folder's job, created or opened, for the child to be put in; nullptr
// when it cannot be had (the child then runs outside it). Processes may
// leave it (CREATE_BREAKAWAY_FROM_JOB): the folder is then not in use for
// them.
void* open_folder_job(const wunit* folder);

// True while folder's job has active processes.
bool folder_job_is_busy(const wunit* folder);
