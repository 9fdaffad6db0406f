// Removing the launcher's own leftovers from the target folder.
//
// The launcher writes only two kinds of name besides the entries' and its
// record: temporary files ("~vortel-onefile-<pid>-<n>.new", the partial file,
// record temporaries) that a killed pass can leave behind, and files of a
// running older version set aside under "~vortel-onefile-<pid>-<n>.old".
// Every start removes those it finds, under the folder's lock.
#pragma once

#include "common/wide.h"
#include "payload/entry_list.h"

// Looks in the target folder and in every folder that entries name, and
// removes each file whose name begins with "~vortel-onefile", but the
// record and the in-use marker: only plain files (never through a link), and only those nobody
// holds (a set-aside program still running stays for a later start).
// folder is root (folder/plain_file) or below it.
void remove_leftovers(const wunit* root, const wunit* folder, const EntryList* entries);
