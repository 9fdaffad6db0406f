#include "tools/pack/payload/folder_names.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <string.h>

#include "tools/pack/io/files.h"
#include "tools/pack/io/output.h"
#include "tools/pack/io/utf.h"

namespace fs = std::filesystem;

// Two: under Wine more list no faster (folder_names.h). The listings ahead
// hold at most about this many names (a name and its facts take a few
// hundred bytes), so that the listers never hold a large tree twice over.
enum : size_t { kListers = 2, kMostNamesAhead = 1 << 16 };

static EntryFacts facts_of(const fs::path& path, std::error_code* ec) {
    EntryFacts facts;
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA found;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &found) &&
        !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ec->clear();
        bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        facts.status = fs::file_status(folder ? fs::file_type::directory : fs::file_type::regular);
        facts.plain = true;
        facts.input = input_of_attributes(path, found);
        return facts;
    }
#endif
    facts.status = fs::status(path, *ec);
    facts.input = input_as_now(path);
    return facts;
}

static void fail_folder(const fs::path& folder, const std::error_code& ec) {
    fail("cannot read " + display(folder) + ": " + ec.message());
}

#ifdef _WIN32
// The names in folder from one listing: a name that is no link has its
// kind, size and last write in it; a link's are the library's, which
// follows it. (The library's iterator costs several times as much under
// Wine, and asking each name again costs once more per name.)
static std::error_code read_folder_names(const fs::path& folder, std::vector<FolderName>* names) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // A drive's root lists no "." entry: empty, it lists nothing.
        if (code == ERROR_FILE_NOT_FOUND) return std::error_code();
        return std::error_code((int)code, std::system_category());
    }
    do {
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
        FolderName name;
        name.path = folder / found.cFileName;
        name.leaf.assign(found.cFileName, found.cFileName + wcslen(found.cFileName));
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            std::error_code ec;
            name.facts = facts_of(name.path, &ec);
        } else {
            WIN32_FILE_ATTRIBUTE_DATA attributes = {found.dwFileAttributes, found.ftCreationTime,
                                                    found.ftLastAccessTime, found.ftLastWriteTime,
                                                    found.nFileSizeHigh, found.nFileSizeLow};
            bool is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            name.facts.status = fs::file_status(is_folder ? fs::file_type::directory : fs::file_type::regular);
            name.facts.plain = true;
            name.facts.input = input_of_attributes(name.path, attributes);
            name.real_folder = is_folder;
        }
        names->push_back(std::move(name));
    } while (FindNextFileW(find, &found));
    DWORD code = GetLastError();
    FindClose(find);
    if (code != ERROR_NO_MORE_FILES) return std::error_code((int)code, std::system_category());
    return std::error_code();
}
#else
static std::error_code read_folder_names(const fs::path& folder, std::vector<FolderName>* names) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return ec;
    for (; it != end; it.increment(ec)) {
        if (ec) return ec;
        FolderName name;
        name.path = it->path();
        name.leaf_valid = utf8_to_utf16(name.path.filename().native(), &name.leaf);
        std::error_code status_ec;
        name.facts = facts_of(name.path, &status_ec);
        // The entry's own type, as the listing gave it where it can.
        name.real_folder = fs::is_directory(name.facts.status) && !it->is_symlink(status_ec) && !status_ec;
        names->push_back(std::move(name));
    }
    return ec;
}
#endif

// Under lock: the real folders among names are to be listed, the first
// the walk will reach first.
static void list_ahead_below(ListingAhead* ahead, const std::vector<FolderName>& names) {
    bool added = false;
    for (size_t i = names.size(); i-- > 0;) {
        if (!names[i].real_folder) continue;
        ahead->listings[names[i].path.native()];
        ahead->waiting.push_back(names[i].path);
        added = true;
    }
    if (added) ahead->changed.notify_all();
}

static void list_in_turn(ListingAhead* ahead) {
    std::unique_lock<std::mutex> hold(ahead->lock);
    for (;;) {
        ahead->changed.wait(hold, [&] {
            return ahead->stop || (!ahead->waiting.empty() && ahead->names_ahead < kMostNamesAhead);
        });
        if (ahead->stop) return;
        fs::path folder = std::move(ahead->waiting.back());
        ahead->waiting.pop_back();
        auto found = ahead->listings.find(folder.native());
        if (found == ahead->listings.end() || found->second.started) continue;  // the walk's own
        FolderListing& listing = found->second;  // stays where it is while the map grows
        listing.started = true;
        hold.unlock();
        std::vector<FolderName> names;
        std::error_code error = read_folder_names(folder, &names);
        hold.lock();
        ahead->names_ahead += names.size();
        listing.names = std::move(names);
        listing.error = error;
        listing.done = true;
        if (!error) list_ahead_below(ahead, listing.names);
        ahead->changed.notify_all();
    }
}

void start_listing_ahead(ListingAhead* ahead) {
    for (size_t t = 0; t < kListers; t++) ahead->listers.emplace_back(list_in_turn, ahead);
}

void stop_listing_ahead(ListingAhead* ahead) {
    {
        std::lock_guard<std::mutex> hold(ahead->lock);
        ahead->stop = true;
        ahead->changed.notify_all();
    }
    for (std::thread& lister : ahead->listers) lister.join();
}

void folder_names(ListingAhead* ahead, const fs::path& folder, std::vector<FolderName>* names) {
    std::unique_lock<std::mutex> hold(ahead->lock);
    auto found = ahead->listings.find(folder.native());
    bool listed_ahead = found != ahead->listings.end() && found->second.started;
    std::error_code error;
    if (listed_ahead) {
        FolderListing& listing = found->second;
        ahead->changed.wait(hold, [&] { return listing.done; });
        ahead->names_ahead -= listing.names.size();
        *names = std::move(listing.names);
        error = listing.error;
        ahead->changed.notify_all();
    } else {
        if (found != ahead->listings.end()) found->second.started = true;  // no lister takes it now
        hold.unlock();
        error = read_folder_names(folder, names);
        hold.lock();
        if (!error) list_ahead_below(ahead, *names);
    }
    ahead->listings.erase(folder.native());
    hold.unlock();
    if (error) fail_folder(folder, error);
}
