// The maintenance run: a copy of the launcher, started in a role of its
// own, that does the end of a start's work once the application has ended,
// so that the launcher itself ends with its application (folder/end_of_start
// has the timeline).
//
// It is started detached (no console, no inherited handle, so a caller's
// pipe never stays open behind the launcher), at idle priority, in the
// system folder (holding no caller's folder open), outside the caller's
// job where the job allows (so a build system ending its job's processes
// need not wait for it; where it does not, the run is ended with the job
// and leaves what folder/end_of_start says). Its role and work come in its
// environment (VORTEL_ONEFILE_MAINTAIN), which no child ever sees.
#pragma once

#include "common/wide.h"

// Starts a maintenance run for folder with work (folder/end_of_start's
// EndWork), outside the caller's job. False when no run was started (the
// caller's job lets none leave it): the launcher does the work itself.
bool start_maintenance(const wunit* folder, unsigned work);

// When this process is a maintenance run: does its work in two steps
// (folder/end_of_start), each under the folder's maintenance lock (one run
// per folder at a time), the second once the launcher that started it has
// ended, and returns true; the caller ends.
// False for a launcher's start.
bool run_maintenance_if_asked(const wunit* sibling_template, const wunit* application);
