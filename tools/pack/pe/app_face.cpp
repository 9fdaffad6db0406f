// The application's face on the single-file executable: the main program's
// icon group and version information, or an icon file given with --icon,
// and the main program's requested execution level in the manifest.
// Explorer, the task manager, installers and support staff read these.
#include "tools/pack/pe/app_face.h"

#include <stdio.h>
#include <errno.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher/launch_options.h"
#include "payload/format.h"
#include "payload/names.h"
#include "tools/pack/io/utf.h"
#include "tools/pack/io/files.h"
#include "tools/pack/io/messages.h"
#include "tools/pack/io/output.h"
#include "tools/pack/pe/pe_reader.h"
#include "tools/pack/pe/version_info.h"

namespace fs = std::filesystem;

enum : uint32_t {
    kRtIcon = 3,
    kRtGroupIcon = 14,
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
    std::set<uint32_t> taken;  // each icon once, however often the group names it
    for (size_t i = 0; i < count; i++) {
        uint32_t id = get(&g[kIconDirBytes + i * kGroupEntryBytes + kGroupEntryIdField], 2);
        if (!taken.insert(id).second) continue;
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
    if (!read_whole_file(path, &file)) fail("cannot read the icon " + display(path) + ": " + strerror(errno));
    auto malformed = [&](const char* why) { fail("not a usable .ico file: " + display(path) + " (" + why + ")"); };
    if (file.size() < kIconDirBytes || get(&file[0], 2) != 0 || get(&file[2], 2) != 1) malformed("no icon header");
    size_t count = get(&file[4], 2);
    if (count == 0) malformed("no images");
    if (file.size() < kIconDirBytes + count * kIconFileEntryBytes) malformed("cut short in its directory");
    std::vector<unsigned char> group(kIconDirBytes + count * kGroupEntryBytes);
    memcpy(&group[0], &file[0], kIconDirBytes);
    std::vector<Resource> out;
    // An image named by several entries is stored once, so a small file
    // cannot make the executable grow without bound.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> ids;  // (offset, bytes) -> icon id
    for (size_t i = 0; i < count; i++) {
        const unsigned char* entry = &file[kIconDirBytes + i * kIconFileEntryBytes];
        uint32_t bytes = get(entry + kEntryBytesInResField, 4);
        uint32_t offset = get(entry + kFileEntryOffsetField, 4);
        if (bytes == 0 || offset > file.size() || file.size() - offset < bytes) malformed("an image lies outside the file");
        auto known = ids.emplace(std::make_pair(offset, bytes), (uint32_t)(ids.size() + 1));
        uint32_t id = known.first->second;
        unsigned char* g = &group[kIconDirBytes + i * kGroupEntryBytes];
        memcpy(g, entry, kEntryImageFieldsBytes);
        write_little_endian(g + kGroupEntryIdField, id, 2);
        if (known.second)
            out.push_back(make_resource(kRtIcon, id, std::vector<unsigned char>(file.begin() + offset,
                                                                                file.begin() + offset + bytes)));
    }
    out.insert(out.begin(), make_resource(kRtGroupIcon, 1, group));
    return out;
}

// The execution level the main program's manifest asks for, or "" for the
// default (as invoker).
// The manifest's text as ASCII: UTF-8 as it is, UTF-16 (either order, with
// its byte-order mark, or little-endian by its zero bytes) unit by unit;
// what lies beyond ASCII never matters to the attribute read here.
static std::string manifest_text(const std::vector<unsigned char>& data) {
    size_t n = data.size();
    bool big = n >= 2 && data[0] == 0xFE && data[1] == 0xFF;
    bool little = (n >= 2 && data[0] == 0xFF && data[1] == 0xFE) || (n >= 2 && data[0] == '<' && data[1] == 0);
    if (!big && !little) return std::string(data.begin(), data.end());
    std::string text;
    for (size_t i = 0; i + 1 < n; i += 2) {
        unsigned unit = big ? (data[i] << 8 | data[i + 1]) : (data[i] | data[i + 1] << 8);
        text.push_back(unit < 0x80 ? (char)unit : '?');
    }
    return text;
}

static bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The level attribute of requestedExecutionLevel, read as XML: comments
// left out, any spacing around "=", either quote.
static std::string level_attribute(const std::string& xml) {
    std::string text;
    for (size_t at = 0; at < xml.size();) {
        size_t comment = xml.find("<!--", at);
        text += xml.substr(at, comment - at);
        if (comment == std::string::npos) break;
        size_t end = xml.find("-->", comment + 4);
        at = end == std::string::npos ? xml.size() : end + 3;
    }
    static const std::string kElement = "requestedExecutionLevel";
    for (size_t at = text.find(kElement); at != std::string::npos; at = text.find(kElement, at + 1)) {
        // The element's name, perhaps with a namespace prefix, follows "<".
        size_t start = at;
        while (start > 0 && text[start - 1] != '<' && !is_xml_space(text[start - 1]) && text[start - 1] != '>')
            start--;
        if (start == 0 || text[start - 1] != '<') continue;
        size_t close = text.find('>', at);
        std::string tag = text.substr(at + kElement.size(), close == std::string::npos ? std::string::npos
                                                                                       : close - at - kElement.size());
        for (size_t p = tag.find("level"); p != std::string::npos; p = tag.find("level", p + 1)) {
            if (p == 0 || !is_xml_space(tag[p - 1])) continue;
            size_t q = p + 5;
            while (q < tag.size() && is_xml_space(tag[q])) q++;
            if (q >= tag.size() || tag[q] != '=') continue;
            q++;
            while (q < tag.size() && is_xml_space(tag[q])) q++;
            if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) continue;
            size_t end = tag.find(tag[q], q + 1);
            if (end != std::string::npos) return tag.substr(q + 1, end - q - 1);
        }
    }
    return "";
}

std::string requested_level(const std::vector<Resource>& found) {
    for (const Resource& r : found) {
        if (!has_type(r, kRtManifest)) continue;
        std::string level = level_attribute(manifest_text(r.data));
        if (level == "requireAdministrator" || level == "highestAvailable") return level;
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

// One folder name made of text from outside: characters a file name cannot
// hold, and braces (a template would read them as a placeholder), become
// "_"; spaces and dots at either end go; at most 64 units. Empty when
// nothing usable is left or the result is still not a plain name.
static std::u16string folder_name_from(const std::u16string& text) {
    static const std::u16string kForbidden = u"<>:\"/\\|?*{}";
    std::u16string name;
    for (char16_t c : text) name.push_back(c < 0x20 || kForbidden.find(c) != std::u16string::npos ? u'_' : c);
    size_t first = name.find_first_not_of(u" .");
    if (first == std::u16string::npos) return u"";
    name = name.substr(first);
    if (name.size() > 64) name.resize(64);
    while (!name.empty() && (name.back() == u' ' || name.back() == u'.')) name.pop_back();
    std::vector<wunit> units(name.begin(), name.end());
    units.push_back(0);
    return !name.empty() && entry_name_is_safe(units.data()) ? name : u"";
}

static std::u16string folded(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z') c = (char16_t)(c - u'A' + u'a');
    return text;
}

// One begins with the other, in any case: named after each other.
static bool named_alike(const std::u16string& a, const std::u16string& b) {
    if (a.empty() || b.empty()) return false;
    std::u16string x = folded(a), y = folded(b);
    return x.compare(0, y.size(), y) == 0 || y.compare(0, x.size(), x) == 0;
}

std::u16string application_folder_name(const std::vector<Resource>& found, const std::u16string& output_stem,
                                       const std::u16string& main_stem, bool product_given) {
    std::u16string company = folder_name_from(version_text(found, u"CompanyName"));
    std::u16string product = folder_name_from(version_text(found, u"ProductName"));
    std::u16string own = folder_name_from(output_stem);
    if (product.empty()) return own.empty() ? u"application" : own;
    std::u16string name = company.empty() ? product : company + u"\\" + product;
    // An executable named after its main program or product (MyApp.exe,
    // MyApp-2.1.exe), or whose product the build names, is that program's
    // application; one named otherwise is an application built on it
    // (tsc.exe and eslint.exe on node.exe), told apart by its own name.
    if (product_given || own.empty() || named_alike(own, main_stem) || named_alike(own, product)) return name;
    return name + u"\\" + own;
}

std::u16string checked_application_name(const std::string& given) {
    std::u16string text;
    if (!utf8_to_utf16(given, &text)) fail("--app-name is not valid UTF-8: " + given);
    std::u16string name;
    size_t start = 0;
    for (;;) {
        size_t end = text.find_first_of(u"\\/", start);
        std::u16string part = text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        if (part.empty() || folder_name_from(part) != part)
            fail("--app-name takes folder names (separated by \\), each usable on Windows, not '" + given + "'");
        name += (name.empty() ? u"" : u"\\") + part;
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    if (name.size() > kApplicationMaxUnits) fail("--app-name is longer than " + std::to_string(kApplicationMaxUnits) +
                                                 " units: " + given);
    return name;
}

// Applies every --version-info setting in order; ends the run at the first
// that is not usable.
static void apply_version_settings_to(VersionInfo* info, const std::vector<std::string>& settings) {
    bool number_given[2] = {false, false};
    std::string reason;
    for (const std::string& setting : settings)
        if (!apply_version_setting(info, setting, number_given, &reason)) fail(reason);
}

// The main program's version information with --version-info applied, in
// place of its own (added where it had none), so that everything read from
// it afterwards (the default folder too) sees the result.
static void apply_version_settings(std::vector<Resource>* found, const std::vector<std::string>& settings) {
    if (settings.empty()) return;
    VersionInfo info;
    read_version_info(*found, &info);
    apply_version_settings_to(&info, settings);
    uint32_t language = 1033;
    for (const Resource& r : *found)
        if (has_type(r, kRtVersion)) language = r.language;
    remove_type(found, kRtVersion);
    Resource version = make_resource(kRtVersion, 1, version_info_bytes(info));
    version.language = language;
    found->push_back(version);
}

void check_version_settings(const std::vector<std::string>& settings) {
    VersionInfo info;
    apply_version_settings_to(&info, settings);
}

void apply_application_face(std::vector<Resource>* resources, const fs::path& main_program,
                            const std::string& main_label, const fs::path& icon_file,
                            const std::vector<std::string>& version_settings, std::vector<Resource>* program_resources) {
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
            note(main_label + ": " + reason + "; the executable shows the launcher's own icon");
    }
    if (!icons.empty()) {
        remove_type(resources, kRtIcon);
        remove_type(resources, kRtGroupIcon);
        resources->insert(resources->end(), icons.begin(), icons.end());
    }
    apply_version_settings(&found, version_settings);
    for (const Resource& r : found)
        if (has_type(r, kRtVersion)) resources->push_back(r);
    std::string level = requested_level(found);
    if (!level.empty()) set_manifest_level(resources, level);
    program_resources->swap(found);
}

void check_icon_file(const fs::path& icon_file) { icon_file_resources(icon_file); }
