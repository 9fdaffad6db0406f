#include "tools/pack/installed/app_folders.h"

#include "tools/pack/io/output.h"
#include "tools/pack/io/utf.h"

namespace fs = std::filesystem;

#ifndef _WIN32
bool find_app_folders(const fs::path&, const LaunchSlot&, AppFolders*) { return false; }
bool clean_app_folders(const fs::path&, const LaunchSlot&, bool, std::vector<std::string>*,
                       std::vector<KeptFolder>*) {
    return false;
}
#else
#include <windows.h>
#include <stdlib.h>

#include <algorithm>

#include "folder/in_use.h"
#include "folder/other_folders.h"
#include "folder/record_file.h"
#include "launcher/launch_options.h"
#include "paths/template.h"
#include "paths/template_rules.h"

static std::string narrow(const wunit* text) { return utf16_to_utf8(std::u16string(text, text + wide_length(text))); }

// The launcher's target for this executable: its template expanded as a
// start of it would, with {PROGRAM} the executable's path.
static void expand_target(const fs::path& executable, const LaunchSlot& slot, wunit* target) {
    static wunit program[kPathCapacityUnits];
    std::wstring full = fs::absolute(executable).wstring();
    wide_copy(program, kPathCapacityUnits, reinterpret_cast<const wunit*>(full.c_str()), "the executable's path");
    set_program_path(program);
    set_payload_id(slot.payload_id);
    set_cache_override(cache_override_of(slot.options));
    const wunit* text = reinterpret_cast<const wunit*>(slot.template_text.c_str());
    if (!expand_target_folder(target, text))
        fail("the executable's template cannot be expanded here: " + utf16_to_utf8(slot.template_text));
}

// The application's name and payload in folder's record; false without a
// whole one.
static bool record_of(const wunit* folder, std::u16string* application, uint64_t* payload_id) {
    FolderRecord* record = static_cast<FolderRecord*>(calloc(1, sizeof(FolderRecord)));
    if (record == nullptr) fail("out of memory");
    bool found = read_record_file(folder, record, nullptr);
    if (found) {
        *application = std::u16string(record->application, record->application + wide_length(record->application));
        *payload_id = record->hash;
        free_folder_record(record);
    }
    free(record);
    return found;
}

// Bytes in files below folder; links and junctions are not followed.
static uint64_t folder_bytes(const fs::path& folder) {
    uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        DWORD attributes = GetFileAttributesW(it->path().c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            it.disable_recursion_pending();
            continue;
        }
        if (fs::is_regular_file(status)) total += it->file_size(ec);
    }
    return total;
}

// The first file left in folder but the launcher's own, relative; empty
// for none. Links and junctions are not followed.
static std::string first_file_left(const fs::path& folder) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        DWORD attributes = GetFileAttributesW(it->path().c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            it.disable_recursion_pending();
            continue;
        }
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        std::wstring name = it->path().filename().wstring();
        if (name.rfind(L"~vortel-onefile", 0) == 0) continue;
        std::wstring relative = it->path().lexically_relative(folder).wstring();
        names.push_back(narrow(reinterpret_cast<const wunit*>(relative.c_str())));
    }
    std::sort(names.begin(), names.end());
    return names.empty() ? std::string() : names[0];
}

struct Gathered {
    std::vector<std::wstring> paths;
};

static void gather(void* context, const wunit* folder) {
    static_cast<Gathered*>(context)->paths.push_back(reinterpret_cast<const wchar_t*>(folder));
}

// One folder of the application's, with whether it is this version: its
// record carries this payload, or, without a record, it is the target.
struct FoundFolder {
    std::wstring path;
    bool this_version;
};

// The folders of the application: the target when it is there, and those
// beside it that the template gives for other versions or starts and whose
// record names the application. Each record is read once, here.
static void application_folders(const fs::path& executable, const LaunchSlot& slot, AppFolders* found,
                                std::vector<FoundFolder>* folders) {
    static wunit target[kPathCapacityUnits];
    expand_target(executable, slot, target);
    const wunit* text = reinterpret_cast<const wunit*>(slot.template_text.c_str());
    bool per_start = template_has(text, placeholder_is_per_start);
    std::wstring parent(reinterpret_cast<const wchar_t*>(target));
    parent = parent.substr(0, parent.find_last_of(L'\\'));
    found->parent = narrow(reinterpret_cast<const wunit*>(parent.c_str()));
    Gathered candidates;
    if (!per_start) {
        found->target = narrow(target);
        DWORD attributes = GetFileAttributesW(target);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            candidates.paths.push_back(reinterpret_cast<const wchar_t*>(target));
    }
    size_t others = candidates.paths.size();
    if (template_has(text, placeholder_varies)) for_each_other_folder(target, text, gather, &candidates);
    for (size_t i = 0; i < candidates.paths.size(); i++) {
        std::u16string application;
        uint64_t payload_id = 0;
        bool recorded =
            record_of(reinterpret_cast<const wunit*>(candidates.paths[i].c_str()), &application, &payload_id);
        // The target is listed whatever it holds; the others only as the
        // application's.
        if (i >= others && !(recorded && application == slot.application)) continue;
        folders->push_back(FoundFolder{candidates.paths[i], recorded ? payload_id == slot.payload_id : i < others});
    }
}

bool find_app_folders(const fs::path& executable, const LaunchSlot& slot, AppFolders* found) {
    std::vector<FoundFolder> folders;
    application_folders(executable, slot, found, &folders);
    for (const FoundFolder& f : folders) {
        const wunit* folder = reinterpret_cast<const wunit*>(f.path.c_str());
        AppFolder shown;
        shown.path = narrow(folder);
        shown.bytes = folder_bytes(fs::path(f.path));
        shown.this_version = f.this_version;
        shown.in_use = folder_job_is_busy(folder) || !in_use_marker_is_free(folder);
        found->folders.push_back(shown);
    }
    return true;
}

bool clean_app_folders(const fs::path& executable, const LaunchSlot& slot, bool all_versions,
                       std::vector<std::string>* removed, std::vector<KeptFolder>* kept) {
    AppFolders found;
    std::vector<FoundFolder> folders;
    application_folders(executable, slot, &found, &folders);
    static wunit application[kNameCapacityUnits];
    wide_copy(application, kNameCapacityUnits, reinterpret_cast<const wunit*>(slot.application.c_str()),
              "the application's name");
    for (const FoundFolder& f : folders) {
        if (!all_versions && !f.this_version) continue;
        const wunit* folder = reinterpret_cast<const wunit*>(f.path.c_str());
        const char* why = nullptr;
        FolderRemoval result = remove_application_folder(folder, application, nullptr);
        switch (result) {
        case kFolderRemoved: break;
        case kFolderNotApplications: why = "no record of this application's launcher: left as it is"; break;
        case kFolderStarting: why = "a start is unpacking into it"; break;
        case kFolderInUse: why = "in use by a running process of the application"; break;
        case kFolderKeptFiles: why = "it holds files the launcher did not write, changed ones, or ones in use"; break;
        }
        if (why == nullptr) {
            removed->push_back(narrow(folder));
            continue;
        }
        std::string reason = why;
        // What kept it, so that nobody has to look for it.
        std::string first = result == kFolderKeptFiles ? first_file_left(fs::path(f.path)) : std::string();
        if (!first.empty()) reason += " (" + first + ")";
        kept->push_back(KeptFolder{narrow(folder), reason});
    }
    // The application's own folder of the default template goes with its
    // last version; a folder of any other name may be someone else's.
    std::u16string parent;
    if (utf8_to_utf16(found.parent, &parent)) {
        const wchar_t* path = reinterpret_cast<const wchar_t*>(parent.c_str());
        size_t last = parent.find_last_of(u'\\');
        const wchar_t* name = last == std::u16string::npos ? path : path + last + 1;
        DWORD attributes = GetFileAttributesW(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            CompareStringOrdinal(name, -1, application, -1, TRUE) == CSTR_EQUAL)
            RemoveDirectoryW(path);  // only when empty
    }
    return true;
}
#endif
