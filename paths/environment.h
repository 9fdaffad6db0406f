// The launcher's environment variables and the helpers that read and set them.
//
//   VORTEL_ONEFILE_PARENT     the launcher's process id, set at start
//   VORTEL_ONEFILE_START      start time, set by the first {TIME} expansion
//   VORTEL_ONEFILE_DIRECTORY  the launcher's own folder, set before the launch
//   VORTEL_ORIGINAL_ARGV0     the launcher's argv[0], set before the launch
//
// The child inherits them with the rest of the environment. One more is
// the launcher's alone, never the child's:
//
//   VORTEL_ONEFILE_MAINTAIN   set for a maintenance run only (its role and work)
//
// And one that tests set to stand for a restart of the system (folder/trust.h):
//
//   VORTEL_ONEFILE_TEST_BOOT  mixed into the boot's identity
#pragma once

#include "common/wide.h"

extern const char kEnvParent[];
extern const char kEnvStart[];
extern const char kEnvDirectory[];
extern const char kEnvOriginalArgv0[];
extern const char kEnvMaintain[];
extern const char kEnvTestBoot[];

// A newly allocated copy of the variable's value, owned by the caller, or
// nullptr when it is unset or empty. name is ASCII, at most 39 characters.
wunit* env_get(const char* name);

// Sets the variable in the launcher's own environment.
void env_set(const char* name, const wunit* value);

// The launcher's own full path into out. False when the system gives none
// or only a cut one (GetModuleFileNameW then returns the capacity itself).
bool own_module_path(wunit* out, size_t capacity_units);
