#include "tools/pack/run/checks.h"
#include "tools/pack/io/files.h"
#include "tools/pack/io/output.h"
#include "tools/pack/pe/pe_reader.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// Whether two paths name one file: the same file when both exist, else the
// same place once both are made absolute and their links resolved.
static bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    bool same = fs::equivalent(a, b, ec);
    if (!ec) return same;
    fs::path ca = fs::weakly_canonical(a, ec);
    if (ec) return false;
    fs::path cb = fs::weakly_canonical(b, ec);
    return !ec && ca == cb;
}

// The name as the folder has it: each part of relative as its folder's
// listing spells it, the exact one or else the one that differs in case
// alone (Windows' rule; a Windows folder opens either). Empty when a part is
// missing, or two names differ from it in case alone.
static fs::path as_the_folder_has_it(const fs::path& app_dir, const fs::path& relative) {
    fs::path found;
    std::error_code ec;
    auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](char c) { return (char)tolower(c); });
        return text;
    };
    for (const fs::path& part : relative) {
        std::string wanted = lower(part.string());
        fs::path exact, alike;
        int alike_count = 0;
        for (fs::directory_iterator it(app_dir / found, ec), end; !ec && it != end; it.increment(ec)) {
            fs::path name = it->path().filename();
            if (name == part) exact = name;
            else if (lower(name.string()) == wanted) alike = name, alike_count++;
        }
        if (exact.empty() && alike_count != 1) return fs::path();
        found /= exact.empty() ? alike : exact;
    }
    return found;
}

fs::path check_app_dir(const fs::path& app_dir, const std::string& main_name) {
    std::error_code ec;
    if (!fs::is_directory(app_dir, ec)) {
        if (fs::exists(app_dir, ec)) fail("APP_DIR is not a folder: " + display(app_dir));
        fail("APP_DIR not found: " + display(app_dir));
    }
    // Written as Windows users write it: "bin\node.exe", in any case.
    std::string given = main_name;
#ifndef _WIN32
    std::replace(given.begin(), given.end(), '\\', '/');
#endif
    fs::path main_relative = path_arg(given.c_str()).lexically_normal();
    if (main_name.empty() || main_relative.is_absolute() || main_relative.has_root_path() ||
        *main_relative.begin() == "..")
        fail("--main must name a file inside the folder: " + main_name);
    fs::path found = as_the_folder_has_it(app_dir, main_relative);
    if (!found.empty()) main_relative = found;
    if (!fs::is_regular_file(app_dir / main_relative, ec))
        fail("main program is missing or not a regular file: " + display(app_dir / main_relative));
    return main_relative;
}

// What a run writes must be none of what it reads, nor another of its
// writes: either would replace an input (or an output) with the wrong text
// once the build succeeded.
static void check_writes_against_inputs(const fs::path& output, const OutputChecks& checks) {
    struct Named {
        const char* what;
        const fs::path* path;
    };
    const Named writes[] = {{"--output", &output}, {"--depfile", &checks.depfile}, {"--stamp", &checks.stamp}};
    const Named inputs[] = {
        {"the main program", &checks.main_program}, {"the payload", &checks.payload}, {"the icon", &checks.icon}};
    std::error_code ec;
    for (size_t w = 0; w < sizeof writes / sizeof writes[0]; w++) {
        const fs::path& path = *writes[w].path;
        if (path.empty()) continue;
        if (fs::is_directory(path, ec))
            fail(display(path) + " is a folder; " + writes[w].what + " names the file to write");
        for (const Named& input : inputs) {
            if (!input.path->empty() && same_file(path, *input.path))
                fail(std::string(writes[w].what) + " is " + input.what + " " + display(*input.path) +
                     "; the build would replace it");
        }
        for (size_t earlier = 0; earlier < w; earlier++) {
            if (!writes[earlier].path->empty() && same_file(path, *writes[earlier].path))
                fail(std::string(writes[w].what) + " and " + writes[earlier].what + " name the same file " +
                     display(path));
        }
        // A depfile or stamp is written after packing: inside the folder it
        // would be packed by the next run and change the payload each time.
        if (w > 0 && !checks.app_dir.empty() && path_lies_in(path, checks.app_dir))
            fail(std::string(writes[w].what) + " " + display(path) + " lies in the folder being packed");
    }
}

void check_output(const fs::path& output, const OutputChecks& checks) {
    check_writes_against_inputs(output, checks);
    std::error_code ec;
    fs::file_status status = fs::status(output, ec);
    if (!checks.app_dir.empty() && fs::is_regular_file(status) && path_lies_in(output, checks.app_dir) &&
        !is_packer_output(output))
        fail("--output is " + display(output) + ", a file of the folder being packed; the build would replace it");
    fs::path folder = output.parent_path();
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) fail("cannot create the output's folder " + display(folder) + ": " + ec.message());
    }
    if (fs::exists(status)) {
        const fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
        if ((status.permissions() & writable) == fs::perms::none && !checks.force)
            fail(display(output) + " is read-only; give --force to replace it");
    }
}

bool is_packer_output(const fs::path& path) {
    std::vector<unsigned char> head;
    return read_file_head(path, kHeaderReadBytes, &head) && is_packer_output_head(head.data(), head.size());
}
