// The child's command line: the launcher's own arguments, re-quoted, with
// argument 0 replaced by the launcher's full path.
#pragma once

#include "common/wide.h"

// Returns the process-wide 32,768-unit command-line buffer, filled anew.
// CreateProcessW may write into it.
wunit* build_child_command_line();

// The launcher's own full path, read once.
const wunit* own_path();
