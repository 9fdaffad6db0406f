// How many processors this process may run on.
#pragma once

#include <stddef.h>

// The processors in this process's affinity (a start confined to some, as
// by an affinity setting or a job, counts only those), at least 1.
size_t processors_available();
