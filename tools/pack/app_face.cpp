// The application's face on the single-file executable: the main program's
// icon group and version information, or an icon file given with --icon,
// and the main program's requested execution level in the manifest.
// Explorer, the task manager, installers and support staff read these.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "payload/format.h"
#include "tools/pack/pack.h"
#include "tools/pack/pe_writer.h"

namespace fs = std::filesystem;

enum : uint32_t {
    kRtIcon = 3,
    kRtGroupIcon = 14,
    kRtVersion = 16,
    kRtManifest = 24,
};
// An icon file: ICONDIR (reserved, type 1, count), then 16-byte entries.
// A group icon resource: the same header, then 14-byte entries whose last
// field is the RT_ICON id in place of the file offset.
enum : size_t {
    kIconDirBytes = 6,
    kIconFileEntryBytes = 16,
    kGroupEntryBytes = 14,
    kEntryImageFieldsBytes = 12,  // width .. bytes in resource: alike in both
    kFileEntryOffsetField = 12,
    kGroupEntryIdField = 12,
    kEntryBytesInResField = 8,
};

// Fields of at most 32 bits.
static uint32_t get(const unsigned char* p, size_t bytes) { return (uint32_t)read_little_endian(p, bytes); }

static bool has_type(const Resource& r, uint32_t type) { return r.type.is_id && r.type.id == type; }

static void remove_type(std::vector<Resource>* resources, uint32_t type) {
    std::vector<Resource> kept;
    for (Resource& r : *resources)
        if (!has_type(r, type)) kept.push_back(std::move(r));
    resources->swap(kept);
}

static Resource make_resource(uint32_t type, uint32_t id, std::vector<unsigned char> data) {
    Resource r;
    r.type = {true, type, u""};
    r.name = {true, id, u""};
    r.language = 0;
    r.data = std::move(data);
    return r;
}

// The main program's first icon group and the icons it names; false when
// it has none or names icons it does not hold.
static bool program_icons(const std::vector<Resource>& found, std::vector<Resource>* icons, std::string* reason) {
    const Resource* group = nullptr;
    for (const Resource& r : found)
        if (has_type(r, kRtGroupIcon)) {
            group = &r;
            break;
        }
    if (group == nullptr) {
        *reason = "it has no icon";
        return false;
    }
    const std::vector<unsigned char>& g = group->data;
    if (g.size() < kIconDirBytes || get(&g[0], 2) != 0 || get(&g[2], 2) != 1) {
        *reason = "its icon group is damaged";
        return false;
    }
    size_t count = get(&g[4], 2);
    if (count == 0 || g.size() < kIconDirBytes + count * kGroupEntryBytes) {
        *reason = "its icon group is damaged";
        return false;
    }
    icons->push_back(*group);
    for (size_t i = 0; i < count; i++) {
        uint32_t id = get(&g[kIconDirBytes + i * kGroupEntryBytes + kGroupEntryIdField], 2);
        const Resource* icon = nullptr;
        for (const Resource& r : found)
            if (has_type(r, kRtIcon) && r.name.is_id && r.name.id == id) {
                icon = &r;
                break;
            }
        if (icon == nullptr) {
            *reason = "its icon group names an icon it does not hold";
            icons->clear();
            return false;
        }
        icons->push_back(*icon);
    }
    return true;
}

// RT_ICON and RT_GROUP_ICON resources from an .ico file; a malformed file
// ends the run.
static std::vector<Resource> icon_file_resources(const fs::path& path) {
    std::vector<unsigned char> file;
    if (!read_whole_file(path, &file)) fail("cannot read " + display(path));
    auto malformed = [&](const char* why) { fail("not a usable .ico file: " + display(path) + " (" + why + ")"); };
    if (file.size() < kIconDirBytes || get(&file[0], 2) != 0 || get(&file[2], 2) != 1) malformed("no icon header");
    size_t count = get(&file[4], 2);
    if (count == 0) malformed("no images");
    if (file.size() < kIconDirBytes + count * kIconFileEntryBytes) malformed("cut short in its directory");
    std::vector<unsigned char> group(kIconDirBytes + count * kGroupEntryBytes);
    memcpy(&group[0], &file[0], kIconDirBytes);
    std::vector<Resource> out;
    for (size_t i = 0; i < count; i++) {
        const unsigned char* entry = &file[kIconDirBytes + i * kIconFileEntryBytes];
        uint32_t bytes = get(entry + kEntryBytesInResField, 4);
        uint32_t offset = get(entry + kFileEntryOffsetField, 4);
        if (bytes == 0 || offset > file.size() || file.size() - offset < bytes) malformed("an image lies outside the file");
        uint32_t id = (uint32_t)(i + 1);
        unsigned char* g = &group[kIconDirBytes + i * kGroupEntryBytes];
        memcpy(g, entry, kEntryImageFieldsBytes);
        write_little_endian(g + kGroupEntryIdField, id, 2);
        out.push_back(make_resource(kRtIcon, id, std::vector<unsigned char>(file.begin() + offset,
                                                                            file.begin() + offset + bytes)));
    }
    out.insert(out.begin(), make_resource(kRtGroupIcon, 1, group));
    return out;
}

// The execution level the main program's manifest asks for, or "" for the
// default (as invoker).
static std::string requested_level(const std::vector<Resource>& found) {
    for (const Resource& r : found) {
        if (!has_type(r, kRtManifest)) continue;
        std::string text(r.data.begin(), r.data.end());
        for (const char* level : {"requireAdministrator", "highestAvailable"}) {
            if (text.find(std::string("level=\"") + level + "\"") != std::string::npos ||
                text.find(std::string("level='") + level + "'") != std::string::npos)
                return level;
        }
    }
    return "";
}

static void set_manifest_level(std::vector<Resource>* resources, const std::string& level) {
    static const std::string kDefault = "level=\"asInvoker\"";
    for (Resource& r : *resources) {
        if (!has_type(r, kRtManifest)) continue;
        std::string text(r.data.begin(), r.data.end());
        size_t at = text.find(kDefault);
        if (at == std::string::npos) fail("the launcher's manifest has no execution level to set");
        text.replace(at, kDefault.size(), "level=\"" + level + "\"");
        r.data.assign(text.begin(), text.end());
    }
}

void apply_application_face(std::vector<Resource>* resources, const fs::path& main_program,
                            const fs::path& icon_file) {
    std::vector<Resource> found;
    std::string reason;
    bool readable = false;
    if (!main_program.empty()) {
        std::vector<unsigned char> program;
        if (!read_whole_file(main_program, &program)) fail("cannot read " + display(main_program));
        readable = read_pe_resources(program.data(), program.size(), &found, &reason);
        if (!readable) found.clear();
    }
    std::vector<Resource> icons;
    if (!icon_file.empty()) {
        icons = icon_file_resources(icon_file);
    } else if (!main_program.empty()) {
        if (!readable || !program_icons(found, &icons, &reason))
            fprintf(stderr, "note: %s: %s; the executable shows the launcher's own icon\n",
                    display(main_program).c_str(), reason.c_str());
    }
    if (!icons.empty()) {
        remove_type(resources, kRtIcon);
        remove_type(resources, kRtGroupIcon);
        resources->insert(resources->end(), icons.begin(), icons.end());
    }
    for (const Resource& r : found)
        if (has_type(r, kRtVersion)) resources->push_back(r);
    std::string level = requested_level(found);
    if (!level.empty()) set_manifest_level(resources, level);
}
