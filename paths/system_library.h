// DLLs of the system, and only of the system.
//
// A single-file executable is often started from a downloads folder that
// anyone's browser writes to. Its static imports are only the ones the
// loader resolves from the system before any code runs (kernel32 and the C
// runtime); every other system DLL is loaded at first use from the system
// folder alone, so a file with a system DLL's name put beside the executable
// or in the current folder is never loaded into the launcher.
#pragma once

// Makes the system folder the only place DLLs are loaded from, for every
// later load in this process, dependencies of system DLLs included, and
// takes the current folder out of the DLL search of the processes it
// starts. The launcher's first act.
void restrict_dll_search_to_system();

// The address of function in the system DLL dll (loaded from the system
// folder on first use), or nullptr when either is missing.
void* system_function(const wchar_t* dll, const char* function);
