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

// The same from SHGetFolderPathW alone.
bool append_shell_folder(KnownFolder which, wunit* out, size_t room);
