// Starting the child: created suspended with the launcher's standard handles
// and show state, put in the folder's job, then let run.
//
// A warm start may create its child ahead, on a thread of its own, while
// its check lists the folder: creating a process costs about as much as
// listing a few hundred folders (under Wine 30-40 ms), and the two overlap.
// The child ahead is let run only after the check found every file as
// recorded; a check that found a change ends it before the pass writes
// anything (it never ran: a suspended process runs none of its code, and
// Windows keeps its program's file mapped until it is gone; Wine maps it
// only as the process is let run). Until it is let run it
// is also in a job of the launcher's own that ends it when the launcher's
// handle closes, so that a launcher ended during its check (killed, or an
// error reported) leaves no suspended process behind holding the folder.
#pragma once

#include <windows.h>

#include "common/wide.h"

// Creates path's child ahead with command_line, to run in job (nullptr for
// none). All three must stay as they are until start_child or
// give_up_child_ahead. A child that cannot be created ahead is not: the
// start creates it then, and reports what fails.
void begin_child_ahead(const wunit* path, wunit* command_line, void* job);

// Ends the child created ahead, if any, and waits until it is gone.
void give_up_child_ahead();

// The child running: the one created ahead when there is one, else one
// created now (a scanner's brief lock and Wine's passing "internal error"
// waited out). A failed launch is reported. Returns its process.
HANDLE start_child(const wunit* path, wunit* command_line, void* job);
