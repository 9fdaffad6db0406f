// The fixed arguments and variables the build gave the child (--arg,
// --env; payload/launch_settings.h), expanded once the target is known:
// placeholders as in the template, and {UNPACKED_DIR}, the folder the
// application is unpacked into.
#pragma once

#include "common/wide.h"

// Reads them from the executable and expands them, before anything is
// written: one that no longer fits once expanded (a command line holds
// 32,767 units, a variable's value as many) ends the start with one line,
// status 2, never cut.
// own_path is the launcher's, which comes first on the command line.
void expand_child_settings(const wunit* unpacked_dir, const wunit* own_path);

// The fixed arguments, quoted as the child's split gives each back whole
// and each after a space; empty without any.
const wunit* child_fixed_arguments();

// Sets the variables in the launcher's environment, which the child
// inherits.
void set_child_variables();
