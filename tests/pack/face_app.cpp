// Test program: a main program with a face of its own (icon, version
// information, a manifest asking for elevation), for the packer to copy.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 0; }
