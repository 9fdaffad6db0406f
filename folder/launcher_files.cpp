#include "folder/launcher_files.h"

#include "payload/names.h"

const char kRecordName[] = "~vortel-onefile.record";
const char kInUseName[] = "~vortel-onefile.inuse";
const char kVouchName[] = "~vortel-onefile.vouch";
const char kJournalName[] = "~vortel-onefile.journal";
const char kPartialName[] = "~vortel-onefile.partial";
const char kClockName[] = "~vortel-onefile.clock";
const char kFreshNamePrefix[] = "~vortel-onefile-";
const char kFreshNameSuffix[] = ".new";

const char* const kFolderFiles[kFolderFileCount] = {kRecordName, kInUseName, kVouchName, kJournalName};

static bool is_named(const wunit* name, const char* ascii) {
    size_t i = 0;
    for (; ascii[i] != 0; i++) {
        if (name[i] != (wunit)ascii[i]) return false;
    }
    return name[i] == 0;
}

bool is_leftover_name(const wunit* name) {
    for (size_t i = 0; kReservedNamePrefix[i] != 0; i++) {
        wunit unit = name[i] >= 'A' && name[i] <= 'Z' ? (wunit)(name[i] - 'A' + 'a') : name[i];
        if (unit != (wunit)kReservedNamePrefix[i]) return false;
    }
    for (const char* kept : kFolderFiles)
        if (is_named(name, kept)) return false;
    return true;
}
