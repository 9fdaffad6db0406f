#include "tools/pack/payload/collect.h"

#include <algorithm>
#include <system_error>

#include "common/wide.h"
#include "payload/names.h"
#include "tools/pack/io/files.h"
#include "tools/pack/io/messages.h"
#include "tools/pack/io/output.h"
#include "tools/pack/io/utf.h"
#include "tools/pack/payload/folder_names.h"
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

// A file as the payload holds it; name is its payload name, invalid when
// the path is not valid UTF-8.
static SourceFile source_file(const fs::path& path, std::u16string name, bool name_valid, InputFile before) {
    SourceFile file;
    file.path = path;
    file.name = std::move(name);
    if (!name_valid) fail("file name is not valid UTF-8: " + display(file.path));
    if (file.name.size() > kNameCapacityUnits - 1)
        fail("file name longer than 1023 UTF-16 units: " + display(file.path));
    if (!name_is_windows_legal(file.name))
        fail("file name cannot be used on Windows: " + display(file.path));
    file.before = std::move(before);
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

struct Collection {
    FileToMeet left_out;  // the output, which may lie in the folder
    FileToMeet depfile;
    FileToMeet stamp;
    bool skip_special;
    bool temporaries_inside;  // a temporary file of this run lies in the folder
    std::vector<SourceFile> files;
    std::vector<fs::path> chain;  // canonical folders from app_dir down to the one being read
    std::vector<InputFile>* folders;  // every folder read, for a depfile: a file added changes one
    ListingAhead* listing;
    std::vector<std::u16string> empty_folders;  // folders with nothing packed below them
};

// The folder as the user sees it: links to files and folders, inside the
// folder or outside it, are packed as what they lead to; a link back to a
// folder on the way down is a loop.
// prefix: the folder's payload name (empty for the application folder);
// prefix_valid false when a name on the way is not valid UTF-8.
static void collect_folder(Collection* c, const fs::path& folder, const std::u16string& prefix, bool prefix_valid) {
    std::vector<FolderName> names;
    folder_names(c->listing, folder, &names);
    for (FolderName& name : names) {
        const fs::path& path = name.path;
        std::u16string inner = prefix;
        if (!inner.empty()) inner.push_back(u'\\');
        inner.append(name.leaf);
        bool inner_valid = prefix_valid && name.leaf_valid;
        EntryFacts& facts = name.facts;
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
            collect_folder(c, path, inner, inner_valid);
            c->chain.pop_back();
            // An application may write into a folder it ships empty (logs\):
            // recorded, as the entries cannot hold it.
            if (c->files.size() == files_before && c->empty_folders.size() == empty_before) {
                if (!inner_valid) fail("folder name is not valid UTF-8: " + display(path));
                if (inner.size() > kNameCapacityUnits - 1 || !name_is_windows_legal(inner))
                    fail("folder name cannot be used on Windows: " + display(path));
                c->empty_folders.push_back(inner);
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
            c->files.push_back(source_file(path, std::move(inner), inner_valid, std::move(facts.input)));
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
    ListingAhead listing;
    c.listing = &listing;
    start_listing_ahead(&listing);
    collect_folder(&c, app_dir, std::u16string(), true);
    stop_listing_ahead(&listing);

    std::vector<SourceFile> files;
    std::u16string main_payload_name;
    bool main_valid = payload_name(main_relative, &main_payload_name);
    fs::path main_path = app_dir / main_relative;
    files.push_back(source_file(main_path, main_payload_name, main_valid, input_as_now(main_path)));
    // Pointers are sorted, not the files: a path moves all its parts.
    std::vector<SourceFile*> others;
    for (SourceFile& file : c.files) {
        if (file.name != files[0].name) others.push_back(&file);
    }
    std::sort(others.begin(), others.end(), [](const SourceFile* a, const SourceFile* b) { return a->name < b->name; });
    files.reserve(others.size() + 1);
    for (SourceFile* file : others) files.push_back(std::move(*file));
    refuse_colliding_names(files);
    std::sort(c.empty_folders.begin(), c.empty_folders.end());
    *empty_folders = c.empty_folders;
    return files;
}
