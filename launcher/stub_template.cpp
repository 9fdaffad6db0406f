// The template slot of the prebuilt launcher. It lies in a section of its
// own, found by name in the section table, and `vortel-pack build` writes
// each executable's template into it; the text here only keeps the section
// in the file (a section of zeros would have no bytes there to write into).
#include "common/wide.h"
#include "launcher/launch_options.h"

extern const wunit kTargetTemplate[kLaunchSlotUnits];
__attribute__((section(".vtmpl"), used)) const wunit kTargetTemplate[kLaunchSlotUnits] = {
    '{', 'C', 'A', 'C', 'H', 'E', '_', 'D', 'I', 'R', '}', '\\', 'v', 'o', 'r', 't', 'e', 'l', 0};
