// The end of a start: what happens once the child runs and once it has
// ended, in which process, and within which time.
//
//   launcher                               maintenance run (a detached copy of the
//                                          launcher at idle priority, no console,
//                                          no inherited handle, outside any job)
//   ------------------------------------   ---------------------------------------
//   prepare_target_directory (the pass or
//   the warm check), child started
//   end_work: what is left to do
//   start it (launcher/maintenance) ---->  maintain_other_folders: removes unused
//   hand_over_end: the vouch file          folders of other versions and starts
//   waits for the child                    while the application runs
//                                          waits for the launcher to end
//   the child has ended:
//   leave_target_directory: lets go of
//   the in-use marker; exits with the
//   child's status at once
//                                          maintain_own_folder: waits (a few seconds
//                                          at most) for the folder's job to empty;
//                                          takes over the vouch file and flushes every
//                                          marked file in slices under the folder's
//                                          lock (a start wanting the folder waits one
//                                          slice at most), then writes the record that
//                                          marks them durable; or
//                                          removes a folder of that start alone
//
// Each of the two steps runs under the folder's maintenance lock: one run
// per folder at a time.
//
// Nothing is vouched for beyond its boot before it is flushed: until the
// maintenance run writes its record, the folder's record vouches by listing
// for the boot it was written in only (folder/trust.h). A run killed at any
// moment (or a machine shutting down) leaves that record, or one it wrote
// whole; folders it did not finish removing are still recorded,
// and a later start's run goes on. When no maintenance run can be
// started (or none could leave the caller's job, which may kill it when it
// closes), the launcher does the end's work itself: other folders while
// the child runs (maintain_other_folders), the rest after the child
// (release_target_directory), within the two time limits it had before.
#pragma once

#include "folder/prepare.h"

// What the end of a start leaves to do once nobody uses the folder.
enum EndWork : unsigned {
    kEndVouches = 1,        // flush files and write the record that vouches by listing
    kEndRemovesFolder = 2,  // the folder is this start's alone: remove what it wrote
    kEndRemovesOthers = 4,  // unused folders of other versions or starts may be there
};

// The work this start's end leaves; 0 for none (a warm start with nothing
// new to vouch for and no other folder beside it).
unsigned end_work(StartFolder* folder, bool per_start);

// Once a maintenance run was started for work: writes what it needs (the
// vouch file). The start then has nothing left to do at its end but
// leave_target_directory.
void hand_over_end(StartFolder* folder, unsigned work);

// Called once the child has ended when the end was handed over.
void leave_target_directory(StartFolder* folder);

// Called once the child has ended when no maintenance run took the end
// over: lets go of the in-use marker, then, unless processes the child
// started still run in the folder's job, with remove_written (a folder of
// this start alone) removes what it wrote there and nobody changed, else
// vouches for the files the start checked, flushing for at most a second.
void release_target_directory(StartFolder* folder, bool remove_written);

// The maintenance run's first step (with kEndRemovesOthers in work):
// sibling_template and application name the other folders, as for
// prepare_target_directory.
void maintain_other_folders(const wunit* folder, unsigned work, const wunit* sibling_template,
                            const wunit* application);

// Its second, once the launcher that started it has ended.
void maintain_own_folder(const wunit* folder, unsigned work);

// The maintenance run's whole work: the first step, wait_for_launcher
// (called with context), the second; each step under the folder's
// maintenance lock, so that one run per folder works at a time.
void run_maintenance_steps(const wunit* folder, unsigned work, const wunit* sibling_template,
                           const wunit* application, void (*wait_for_launcher)(void*), void* context);
