// Quoting of one argument for a Windows command line.
#pragma once

#include <stddef.h>

#include "common/wide.h"

// Appends argument to the command line in dst so that the standard parsing
// (CommandLineToArgvW, and the C runtime's own) gives it back unchanged.
void append_quoted_argument(wunit* dst, size_t capacity_units, const wunit* argument);

// The units append_quoted_argument adds for argument.
size_t quoted_argument_units(const wunit* argument);
