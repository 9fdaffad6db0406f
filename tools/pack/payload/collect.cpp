#include "tools/pack/payload/collect.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <system_error>

#include "common/wide.h"
#include "payload/names.h"
#include "tools/pack/io/files.h"
#include "tools/pack/io/messages.h"
#include "tools/pack/io/output.h"
#include "tools/pack/io/utf.h"
#include "tools/pack/run/checks.h"

namespace fs = std::filesystem;

// The payload name of a path relative to the application folder: UTF-16,
// components joined by backslashes.
static bool payload_name(const fs::path& relative, std::u16string* name) {
    name->clear();
    for (const fs::path& part : relative) {
        if (!name->empty()) name->push_back(u'\\');
#ifdef _WIN32
        const std::wstring& w = part.native();
        name->append(w.begin(), w.end());
#else
        std::u16string unit16;
        if (!utf8_to_utf16(part.native(), &unit16)) return false;
        name->append(unit16);
#endif
    }
    return true;
}

// Judged as the launcher judges entry names: a payload carrying any other
// could never be unpacked.
static bool name_is_windows_legal(const std::u16string& name) {
    std::u16string terminated = name;
    terminated.push_back(0);
    return entry_name_is_safe(reinterpret_cast<const wunit*>(terminated.c_str()));
}

static SourceFile source_file(const fs::path& app_dir, const fs::path& relative, const InputFile& before) {
    SourceFile file;
    file.path = app_dir / relative;
    if (!payload_name(relative, &file.name)) fail("file name is not valid UTF-8: " + display(file.path));
    if (file.name.size() > kNameCapacityUnits - 1)
        fail("file name longer than 1023 UTF-16 units: " + display(file.path));
    if (!name_is_windows_legal(file.name))
        fail("file name cannot be used on Windows: " + display(file.path));
    file.before = before;
    if (!file.before.present) fail("cannot read " + display(file.path));
    file.size = file.before.size;
    return file;
}

// Windows keeps one file where the names differ only in case, and a file
// cannot also be a folder: such pairs would overwrite each other on every
// start, so the folder is refused, naming both.
static void refuse_colliding_names(const std::vector<SourceFile>& files) {
    TakenNames taken = {};
    for (size_t i = 0; i < files.size(); i++) {
        std::u16string folded = fold_case(files[i].name);
        size_t other;
        if (take_entry_name(&taken, reinterpret_cast<const wunit*>(folded.c_str()), i, &other) != kNoClash)
            fail("two files would be one on Windows: " + display(files[other].path) + " and " +
                 display(files[i].path));
    }
    free_taken_names(&taken);
}

// What a name that is neither a regular file nor a folder is, for messages.
static std::string special_kind(const fs::path& path) {
    std::error_code ec;
    fs::file_status link = fs::symlink_status(path, ec);
    if (fs::is_symlink(link)) return "a link that leads nowhere";
    fs::file_status target = fs::status(path, ec);
    if (fs::is_fifo(target)) return "a FIFO";
    if (fs::is_socket(target)) return "a socket";
    if (fs::is_block_file(target) || fs::is_character_file(target)) return "a device";
    return "not a regular file or folder";
}

// What a name in the folder is, links followed, and its size and last
// write as before it is read. plain: no link, so that the name is the
// very file (on Windows its attributes tell, and asking the library would
// open it to follow a link: opening costs per file there; elsewhere every
// name counts as possibly a link).
struct EntryFacts {
    fs::file_status status;
    bool plain = false;
    InputFile input;
};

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

// A name in a folder being read, with its facts.
struct FolderName {
    fs::path path;
    EntryFacts facts;
};

static void fail_folder(const fs::path& folder, const std::error_code& ec) {
    fail("cannot read " + display(folder) + ": " + ec.message());
}

#ifdef _WIN32
// The names in folder from one listing: a name that is no link has its
// kind, size and last write in it; a link's are the library's, which
// follows it. (The library's iterator costs several times as much under
// Wine, and asking each name again costs once more per name.)
static void read_folder_names(const fs::path& folder, std::vector<FolderName>* names) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // A drive's root lists no "." entry: empty, it lists nothing.
        if (code == ERROR_FILE_NOT_FOUND) return;
        fail_folder(folder, std::error_code((int)code, std::system_category()));
    }
    do {
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
        FolderName name;
        name.path = folder / found.cFileName;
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
        }
        names->push_back(name);
    } while (FindNextFileW(find, &found));
    DWORD code = GetLastError();
    FindClose(find);
    if (code != ERROR_NO_MORE_FILES) fail_folder(folder, std::error_code((int)code, std::system_category()));
}
#else
static void read_folder_names(const fs::path& folder, std::vector<FolderName>* names) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) fail_folder(folder, ec);
    for (; it != end; it.increment(ec)) {
        if (ec) fail_folder(folder, ec);
        FolderName name;
        name.path = it->path();
        std::error_code status_ec;
        name.facts = facts_of(name.path, &status_ec);
        names->push_back(name);
    }
    if (ec) fail_folder(folder, ec);
}
#endif

struct Collection {
    fs::path app_dir;
    FileToMeet left_out;  // the output, which may lie in the folder
    FileToMeet depfile;
    FileToMeet stamp;
    bool skip_special;
    bool temporaries_inside;  // a temporary file of this run lies in the folder
    std::vector<SourceFile> files;
    std::vector<fs::path> chain;  // canonical folders from app_dir down to the one being read
    std::vector<InputFile>* folders;  // every folder read, for a depfile: a file added changes one
    std::vector<std::u16string> empty_folders;  // folders with nothing packed below them
};

// The folder as the user sees it: links to files and folders, inside the
// folder or outside it, are packed as what they lead to; a link back to a
// folder on the way down is a loop.
static void collect_folder(Collection* c, const fs::path& folder, const fs::path& relative) {
    std::vector<FolderName> names;
    read_folder_names(folder, &names);
    for (const FolderName& name : names) {
        const fs::path& path = name.path;
        fs::path inner = relative / path.filename();
        const EntryFacts& facts = name.facts;
        const fs::file_status& status = facts.status;
        if (fs::is_directory(status)) {
            // A folder that is no link lies where its parent's canonical
            // path and its name say: only a link needs resolving.
            std::error_code status_ec;
            fs::path canonical = facts.plain ? c->chain.back() / path.filename() : fs::canonical(path, status_ec);
            if (status_ec) fail("cannot read " + display(path) + ": " + status_ec.message());
            for (const fs::path& above : c->chain) {
                if (above == canonical) fail("a link loop: " + display(path) + " leads back to " + display(above));
            }
            c->chain.push_back(canonical);
            c->folders->push_back(facts.input);
            size_t files_before = c->files.size(), empty_before = c->empty_folders.size();
            collect_folder(c, path, inner);
            c->chain.pop_back();
            // An application may write into a folder it ships empty (logs\):
            // recorded, as the entries cannot hold it.
            if (c->files.size() == files_before && c->empty_folders.size() == empty_before) {
                std::u16string name;
                if (!payload_name(inner, &name)) fail("folder name is not valid UTF-8: " + display(path));
                if (name.size() > kNameCapacityUnits - 1 || !name_is_windows_legal(name))
                    fail("folder name cannot be used on Windows: " + display(path));
                c->empty_folders.push_back(name);
            }
        } else if (fs::is_regular_file(status)) {
            // This run's own files, when the output lies inside the folder.
            // (A plain file outside the folder's own temporaries is none of
            // them: a temporary is new, so no other name is linked to it.)
            if ((!facts.plain || c->temporaries_inside) && is_own_temporary(path)) continue;
            const InputFile& input = facts.input;
            bool is_output = meets_file(path, facts.plain, input.size, input.mtime, c->left_out);
            // What interrupted runs left is the packer's, never the
            // application's.
            if (is_temporary_name(path)) {
                note("left out " + display(path) + ": a temporary file of an interrupted vortel-pack run");
                continue;
            }
            // This build's own earlier output is replaced, not packed.
            // Reached through a link, or not an output at all, it would
            // replace a file of the application.
            if (is_output && is_packer_output(path)) {
                note("left out " + display(path) + ": this build's output");
                continue;
            }
            if (is_output) fail("--output is " + display(path) + ", a file of the folder being packed");
            const FileToMeet* writes[] = {&c->depfile, &c->stamp};
            for (const FileToMeet* written : writes) {
                if (meets_file(path, facts.plain, input.size, input.mtime, *written))
                    fail(std::string(written == &c->depfile ? "--depfile" : "--stamp") + " is " + display(path) +
                         ", a file of the folder being packed");
            }
            c->files.push_back(source_file(c->app_dir, inner, facts.input));
        } else if (c->skip_special) {
            note("left out " + display(path) + ": " + special_kind(path));
        } else {
            fail(display(path) + " is " + special_kind(path) + "; give --skip-special to leave such files out");
        }
    }
}

std::vector<SourceFile> collect_files(const fs::path& app_dir, const std::string& main_name,
                                             const fs::path& left_out, const PayloadOptions& options,
                                             std::vector<InputFile>* folders,
                                             std::vector<std::u16string>* empty_folders) {
    std::error_code ec;
    fs::path main_relative = check_app_dir(app_dir, main_name);

    Collection c;
    c.app_dir = app_dir;
    // Asked once: nothing writes them while the folder is read.
    c.left_out = file_to_meet(left_out);
    c.skip_special = options.skip_special;
    c.temporaries_inside = own_temporary_lies_in(app_dir);
    if (options.depfile != nullptr) c.depfile = file_to_meet(path_arg(options.depfile));
    if (options.stamp != nullptr) c.stamp = file_to_meet(path_arg(options.stamp));
    c.folders = folders;
    folders->push_back(input_as_now(app_dir));
    c.chain.push_back(fs::canonical(app_dir, ec));
    if (ec) fail("cannot read " + display(app_dir) + ": " + ec.message());
    collect_folder(&c, app_dir, fs::path());

    std::vector<SourceFile> files;
    files.push_back(source_file(app_dir, main_relative, input_as_now(app_dir / main_relative)));
    std::vector<SourceFile> others;
    for (SourceFile& file : c.files) {
        if (file.name != files[0].name) others.push_back(file);
    }
    std::sort(others.begin(), others.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });
    files.insert(files.end(), others.begin(), others.end());
    refuse_colliding_names(files);
    std::sort(c.empty_folders.begin(), c.empty_folders.end());
    *empty_folders = c.empty_folders;
    return files;
}
