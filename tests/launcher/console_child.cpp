// Test program: a console-subsystem child, as command-line applications
// are. Writes "console child <argument count>" to standard output and ends
// with the code in ECHO_EXIT_CODE (0 without it).
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

int wmain(int argc, wchar_t**) {
    printf("console child %d\n", argc);
    fflush(stdout);
    const wchar_t* code = _wgetenv(L"ECHO_EXIT_CODE");
    return code ? (int)wcstoul(code, nullptr, 10) : 0;
}
