// What `vortel-pack build` writes into a single-file executable's launch
// slot (kLaunchSlotUnits units): the template in the first
// kPathCapacityUnits units, whose last unit holds the options (so a
// template has at most kPathCapacityUnits - 2 units), then the
// application's name (at most kNameCapacityUnits - 1 units), which the
// folder's records carry so that the launcher knows its own folders, then
// the payload id (the payload's XXH64 in four units, low first), so that a
// start that finds its folder complete reads nothing of the payload; then
// the length of the main program's name, so that a start can tell before it
// writes anything that its folder's path leaves the program no room (0: not
// known, as in executables of earlier packers, whose slot ends before it).
#pragma once

#include <stddef.h>

#include "common/wide.h"
#include "paths/known_folders.h"

enum : unsigned {
    kLaunchShowsProgress = 1,     // --progress: a window during slow passes
    kLaunchShowsErrorDialog = 2,  // --error-dialog: a message box when a report goes nowhere
    kLaunchChecksContent = 4,     // --check-files content: warm starts read every file
    // --cache-override: what may move {CACHE_DIR} at run time. Neither bit
    // (all): the machine policy, the user's policy, then the variable.
    kLaunchCacheMachineOnly = 8,  // machine: the machine policy alone
    kLaunchCacheFixed = 16,       // none: nothing
};

enum : size_t {
    kLaunchOptionsUnit = kPathCapacityUnits - 1,
    kTemplateMaxUnits = kPathCapacityUnits - 2,
    kApplicationUnit = kPathCapacityUnits,
    kApplicationMaxUnits = kNameCapacityUnits - 1,
    kPayloadIdUnit = kPathCapacityUnits + kNameCapacityUnits,
    kPayloadIdSlotUnits = 4,
    kMainNameLengthUnit = kPayloadIdUnit + kPayloadIdSlotUnits,
    kLaunchSlotUnits = kMainNameLengthUnit + 1,
    // What earlier packers' slots hold: up to the payload id.
    kLaunchSlotLeastUnits = kMainNameLengthUnit,
};

// What the options let move {CACHE_DIR}.
inline CacheOverride cache_override_of(unsigned options) {
    if (options & kLaunchCacheFixed) return kCacheOverrideNone;
    if (options & kLaunchCacheMachineOnly) return kCacheOverrideMachine;
    return kCacheOverrideAll;
}
