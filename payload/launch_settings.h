// What the build gives the child besides the user's own arguments: fixed
// arguments placed before them (--arg) and variables set for it (--env),
// each text with placeholders that a start expands. They are resource
// RT_RCDATA kLaunchSettingsResourceId of the executable, present only when
// the build gave any, laid out little-endian:
//
//     magic      4 bytes  "ZULA"
//     arguments  4 bytes  their number
//     variables  4 bytes  their number
//     then each argument, then each variable ("NAME=VALUE"):
//     units      4 bytes  its length in UTF-16 units
//     text       2 bytes a unit, no terminator
//
// Bytes only: the packer writes it, the launcher, info and list read it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/wide.h"

enum : uint32_t { kLaunchSettingsResourceId = 28 };
enum : size_t { kLaunchSettingsHeadBytes = 12, kLaunchTextHeadBytes = 4 };

extern const unsigned char kLaunchSettingsMagic[4];  // "ZULA"

struct LaunchSettings {
    const unsigned char* data;
    size_t length;
    uint32_t arguments;
    uint32_t variables;
};

// Reads the resource's head and checks that its texts fill it exactly.
// False for anything else: a damaged executable.
bool read_launch_settings(const unsigned char* data, size_t length, LaunchSettings* settings);

// The text from *at on (kLaunchSettingsHeadBytes for the first), copied to
// out (capacity units, terminator included); *at moves past it. False when
// it does not fit out.
bool next_launch_text(const LaunchSettings* settings, size_t* at, wunit* out, size_t capacity);
