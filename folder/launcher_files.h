// The launcher's own files in a target folder, beside the application's:
// every name, what each is for and when it goes. The rest of the folder room
// asks here; nobody else spells a name. Payloads cannot name any of them
// (payload/names: nothing may begin with "~vortel-onefile").
//
//   name                           what                                  goes
//   ~vortel-onefile.record         what the folder holds, and what of it  with the folder
//                                  the launcher wrote (folder/record_file)
//   ~vortel-onefile.inuse          held open while a start uses the       with the folder
//                                  folder (folder/in_use)
//   ~vortel-onefile.vouch          a start's hand-over to its             taken by the run; with
//                                  maintenance run (folder/vouching) the folder
//   ~vortel-onefile.journal        what a pass is about to write, for a   once a record is written;
//                                  start after a killed one (folder/      with the folder (never as
//                                  journal)                               a leftover: unread)
//   ~vortel-onefile.partial        the file being written (folder/unpack) a leftover
//   ~vortel-onefile.clock          the file system's time, read by        a leftover
//                                  writing it (folder/listing)
//   ~vortel-onefile-<pid>-<n>.new  a new file before it gets the partial  a leftover
//                                  name; record temporaries (-<pid>)
//   ~vortel-onefile-<pid>-<n>-s<size>-t<time>.old
//                                  a file in use that a new one replaced  a leftover, once nothing
//                                  (folder/leftovers)                     holds it and it is as left
//
// A leftover is what a killed or interrupted start can leave: any start
// removes those it finds (folder/leftovers). The others are kept while the
// folder is, and remove_written_folder takes them with it.
#pragma once

#include <stddef.h>

#include "common/wide.h"

extern const char kRecordName[];
extern const char kInUseName[];
extern const char kVouchName[];
extern const char kJournalName[];
extern const char kPartialName[];
extern const char kClockName[];
extern const char kFreshNamePrefix[];  // "~vortel-onefile-", then "<pid>-<n>" and a suffix
extern const char kFreshNameSuffix[];  // ".new"

// The files that are kept while the folder is, and go with it.
enum : size_t { kFolderFileCount = 4 };
extern const char* const kFolderFiles[kFolderFileCount];

// Whether a file of this name is a leftover: a name beginning with
// "~vortel-onefile" (in any case, as the folder's search finds it) that is
// none of kFolderFiles.
bool is_leftover_name(const wunit* name);
