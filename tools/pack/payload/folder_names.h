// The names in an application folder's folders as the packer reads them:
// what each is (links followed), its size and last write, from one listing
// per folder.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tools/pack/run/inputs.h"

// What a name in the folder is, links followed, and its size and last
// write as before it is read. plain: no link, so that the name is the
// very file (on Windows its attributes tell, and asking the library would
// open it to follow a link: opening costs per file there; elsewhere every
// name counts as possibly a link).
struct EntryFacts {
    std::filesystem::file_status status;
    bool plain = false;
    InputFile input;
};

// A name in a folder being read, with its facts.
struct FolderName {
    std::filesystem::path path;
    EntryFacts facts;
    bool real_folder = false;  // a folder, and no link: listed ahead of the walk
    std::u16string leaf;       // the name in UTF-16, as the payload gives it
    bool leaf_valid = true;    // false: not valid UTF-8
};

// Folders listed ahead of the walk, on threads: under Wine a small
// folder's listing is mostly its opening and closing, which another
// thread's listing overlaps (7,217 names in 476 folders: 0.19 s on one
// thread, 0.09 s on two, no less on more; Wine reads the entries themselves
// under one lock of the process, so that folders of many files gain
// less). On Linux each name's facts are asked apart, and the threads share
// that out. Only folders that are no links are listed ahead. The walk
// takes the listings in its own order, lists what no lister has begun
// itself, and reports what a listing met where it reaches it, as if it had
// listed it then.
struct FolderListing {
    bool started = false;
    bool done = false;
    std::error_code error;
    std::vector<FolderName> names;
};

// Shared by the listers and the walk under lock: every field from listings
// on. A listing belongs to whoever started it until it is done, then to the
// walk.
struct ListingAhead {
    std::mutex lock;
    std::condition_variable changed;
    // By folder: to list, or listed and not yet walked.
    std::unordered_map<std::filesystem::path::string_type, FolderListing> listings;
    std::vector<std::filesystem::path> waiting;  // to list: the walk's next one last
    size_t names_ahead = 0;  // in the listings done and not yet walked
    bool stop = false;
    std::vector<std::thread> listers;
};

void start_listing_ahead(ListingAhead* ahead);
void stop_listing_ahead(ListingAhead* ahead);

// The folder's names, listed ahead or now; a listing that failed ends the
// run.
void folder_names(ListingAhead* ahead, const std::filesystem::path& folder, std::vector<FolderName>* names);
