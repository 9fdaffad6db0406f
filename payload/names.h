// Which entry names may become files.
//
// Entry names come from the payload, outside the launcher's own code, and
// decide where files are written. Only plain relative paths below the target
// directory are accepted.
#pragma once

#include "common/wide.h"

// False for a name that is empty, absolute, carries a drive or device prefix,
// starts with a separator, has an empty, "." or ".." component, or contains
// ":" (which would also open an alternate data stream). Both "\" and "/"
// separate components, as they do for Windows.
bool entry_name_is_safe(const wunit* name);
