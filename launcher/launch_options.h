// Options `vortel-pack build` sets in a single-file executable, beside its
// template: the last unit of the template slot (kPathCapacityUnits units)
// holds them, so a template has at most kPathCapacityUnits - 2 units.
#pragma once

#include <stddef.h>

#include "common/wide.h"

enum : unsigned {
    kLaunchShowsProgress = 1,     // --progress: a window during slow passes
    kLaunchShowsErrorDialog = 2,  // --error-dialog: a message box when a report goes nowhere
};

enum : size_t {
    kLaunchOptionsUnit = kPathCapacityUnits - 1,
    kTemplateMaxUnits = kPathCapacityUnits - 2,
};
