// The end of a start: what happens once the child runs and once it has
// ended, on which thread, and within which time.
//
//   main thread                            clean-up thread (background priority)
//   ------------------------------------   -----------------------------------------
//   prepare_target_directory (the pass or
//   the warm check), child started
//   start_folder_cleanup  ---------------> removes unused folders of other
//                                          versions and starts, one at a time
//                                          under each one's lock; checks its stop
//   waits for the child                    flag between two files
//   the child has ended:
//   release_target_directory
//     lets go of the in-use marker
//     a folder of this start alone whose
//     job is empty: stops the clean-up
//     (what is left of its grace), then
//     removes what the start wrote
//     any other folder: vouches for the
//     files (flushes in slices for at
//     most kFlushBudgetMs, writes the
//     record), then gives the clean-up
//     what is left of kCleanupGraceMs
//     from the child's end and stops it -> stops between two files
//   exits with the child's status
//
// The two threads share nothing but the stop flag: each walk holds its
// own buffers. What either leaves undone (files not flushed, folders not
// removed) a later start's end takes up again.
#pragma once

#include "folder/prepare.h"

// Once the child has started: with folder->sibling_template, unused
// folders beside the target whose names its last component gives for
// another start or version (name_fits_last_component) are removed on a
// thread of low priority, never in the way of the start.
void start_folder_cleanup(StartFolder* folder);

// Called once the child has ended: as the timeline above. remove_written:
// the folder is this start's alone ({PID}, {TIME}); unless processes the
// child started still run in the folder's job, what the start wrote there
// and nobody changed goes, and the folder once empty.
void release_target_directory(StartFolder* folder, bool remove_written);
