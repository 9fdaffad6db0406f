// Supervision of the running child.
//
// The main thread publishes the child's process handle while it waits; the
// console control handler, run by the system on a thread of its own, reads
// it under the same lock.
#pragma once

#include <windows.h>

// Registers the console control handler. False when the system refuses.
bool install_console_control_handler();

// Ctrl+C and Ctrl+Break: TRUE (ignored, the child gets them from the console
// itself) once a child was published, FALSE before. Close, log-off and
// shut-down: gives the published child up to 5000 ms to end, then
// terminates it with exit code 0, and returns FALSE so that the system's
// default handling follows.
BOOL WINAPI console_control_handler(DWORD event);

// Publishes the child's process handle; the main thread keeps owning it.
void publish_child(HANDLE process);

// Withdraws the handle, waiting for a handler that is still using it, so
// that the caller may close it afterwards.
void withdraw_child();

enum : DWORD { kChildGraceMilliseconds = 5000 };
