// Test program: builds the child command line from its own command line and
// writes it to standard output as hex UTF-16 units.
#include <windows.h>
#include <stdio.h>

#include "launcher/command_line.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const wunit* line = build_child_command_line();
    for (const wunit* p = line; *p; p++) printf("%04x", (unsigned)*p);
    printf("\n");
    return 0;
}
