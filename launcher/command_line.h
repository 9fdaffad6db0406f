// The child's command line: the launcher's own arguments, re-quoted, with
// argument 0 replaced by the launcher's full path and the build's fixed
// arguments (launcher/child_settings.h) after it.
#pragma once

#include "common/wide.h"

// CreateProcessW takes at most 32,767 units including the terminator, and
// cuts a longer line without an error: a rebuilt line longer than this is
// the overflow report, never passed on.
enum : size_t { kChildCommandLineMaxUnits = 32766 };

// Returns the process-wide 32,768-unit command-line buffer, filled anew with
// at most kChildCommandLineMaxUnits units. CreateProcessW may write into it.
wunit* build_child_command_line();

// The launcher's own full path, read once.
const wunit* own_path();
