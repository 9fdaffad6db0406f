#include "launcher/command_line.h"

#include <windows.h>

#include "diagnostics/report.h"
#include "launcher/child_settings.h"
#include "launcher/quote.h"
#include "launcher/split.h"
#include "paths/environment.h"

static wunit g_command_line[kCommandLineCapacityUnits];
static wunit g_own_path[kPathCapacityUnits];

const wunit* own_path() {
    if (g_own_path[0] == 0 && !own_module_path(g_own_path, kPathCapacityUnits)) {
        g_own_path[0] = 0;
        report_overflow("the launcher's own path");
    }
    return g_own_path;
}

wunit* build_child_command_line() {
    // The arguments as the child would see them from the launcher's own
    // line; never freed: they live as long as the process.
    wunit** argv = nullptr;
    size_t argc = split_command_line(GetCommandLineW(), &argv);
    if (argv == nullptr || argc < 1) report_fatal("couldn't split the launcher's command line");
    g_command_line[0] = 0;
    // The appends count the terminator in the capacity.
    const size_t capacity = kChildCommandLineMaxUnits + 1;
    // Argument 0, then what the build gave the child, then the user's own.
    append_quoted_argument(g_command_line, capacity, own_path());
    wide_append(g_command_line, capacity, child_fixed_arguments(), "the child's command line");
    for (size_t i = 1; i < argc; i++) {
        wide_append_unit(g_command_line, capacity, ' ', "the child's command line");
        append_quoted_argument(g_command_line, capacity, argv[i]);
    }
    return g_command_line;
}
