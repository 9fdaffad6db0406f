// The user's profile folder ({HOME}) and local application-data folder
// ({CACHE_DIR}), found without the shell's DLL on the common path: loading
// it costs a warm start more than all its other work.
//
// The local application-data folder is the one the shell itself reads: the
// "Local AppData" value under the current user's "User Shell Folders" key,
// with the variables in it expanded. The profile folder is USERPROFILE,
// which the system sets from the profile's path at log-on. Where either is
// missing or not an absolute path, SHGetFolderPathW answers, as it did
// before.
#pragma once

#include <stddef.h>

#include "common/wide.h"

enum KnownFolder {
    kProfileFolder,       // CSIDL_PROFILE
    kLocalAppDataFolder,  // CSIDL_LOCAL_APPDATA
};

// Appends the folder to out (room units in all). False when no source
// gives one.
bool append_known_folder(KnownFolder which, wunit* out, size_t room);

// What may move {CACHE_DIR} away from the local application-data folder,
// as the build chose (--cache-override).
enum CacheOverride {
    kCacheOverrideAll,      // the machine policy, the user's policy, the variable
    kCacheOverrideMachine,  // the machine policy alone
    kCacheOverrideNone,     // nothing
};

// The folder {CACHE_DIR} stands for: the first of these that override
// allows and that is set, else the local application-data folder.
//   1. the string value CacheDir under HKLM\SOFTWARE\Policies\Vortel\Onefile
//   2. the same under HKCU
//   3. the variable VORTEL_ONEFILE_CACHE_DIR
// Variables in a policy value are expanded; one that is not an absolute
// path is passed over with a note on standard error (once per process).
// *source (may be nullptr) says which one answered.
enum CacheSource { kCacheFromDefault, kCacheFromMachinePolicy, kCacheFromUserPolicy, kCacheFromVariable };
bool append_cache_folder(CacheOverride override_mode, wunit* out, size_t room, CacheSource* source);

extern const char kEnvCacheDir[];  // "VORTEL_ONEFILE_CACHE_DIR"
extern const wchar_t kCachePolicyKey[];
extern const wchar_t kCachePolicyValue[];

// The same from SHGetFolderPathW alone.
bool append_shell_folder(KnownFolder which, wunit* out, size_t room);
