// The benchmark's child program: a windowless program that ends at once, so
// that a start measures the launcher and not the application.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 0; }
