// Splitting the launcher's own command line into its arguments, without the
// shell's DLL (loading it costs a warm start more than all its other work).
#pragma once

#include <stddef.h>

#include "common/wide.h"

// Splits line as CommandLineToArgvW does. The first argument (the program)
// runs to the next quote when it begins with one, else to the first space
// or tab, with no escapes. After it, spaces and tabs separate arguments
// outside quotes; a run of 2k backslashes before a quote gives k and the
// quote opens or closes quoting, 2k+1 give k and a literal quote; other
// backslashes are literal; and in a run of quotes after the first, every
// third counts as a literal quote, with quoting closed after a run that
// leaves two. An empty line gives one empty argument (CommandLineToArgvW
// gives the program's path there).
//
// Returns the number of arguments; *argv receives them in one newly
// allocated block (free(*argv) frees it all), or nullptr, with 0 returned,
// when there is no memory for it.
size_t split_command_line(const wunit* line, wunit*** argv);
