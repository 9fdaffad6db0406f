#include "tools/pack/pe/version_info.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "payload/format.h"
#include "tools/pack/io/utf.h"

// Fields of at most 32 bits.
static uint32_t get(const unsigned char* p, size_t bytes) { return (uint32_t)read_little_endian(p, bytes); }

static bool has_type(const Resource& r, uint32_t type) { return r.type.is_id && r.type.id == type; }

// Version information: VS_VERSIONINFO, a tree of blocks, each
//   length (2 bytes, the whole block), value length (2), type (2: 1 for
//   text), key (UTF-16, 0-ended), padding to 4 bytes, value, padding to 4,
//   child blocks.
// Text values sit in "StringFileInfo" > a string table ("040904b0") > one
// block per key; their value length counts UTF-16 units.
enum : size_t {
    kBlockHeaderBytes = 6,
    kBlockAlignBytes = 4,
};

static size_t align_block(size_t at) { return (at + kBlockAlignBytes - 1) & ~(size_t)(kBlockAlignBytes - 1); }

struct VersionBlock {
    std::u16string key;
    size_t value_at, value_units;  // text values: units without the 0
    size_t children_at, end;
};

// The block at `at` within [at, limit); false when it does not fit.
static bool read_block(const std::vector<unsigned char>& data, size_t at, size_t limit, VersionBlock* block) {
    if (limit > data.size() || limit - at < kBlockHeaderBytes) return false;
    size_t length = get(&data[at], 2), value_length = get(&data[at + 2], 2);
    if (length < kBlockHeaderBytes || length > limit - at) return false;
    block->end = at + length;
    block->key.clear();
    size_t p = at + kBlockHeaderBytes;
    for (;; p += 2) {
        if (p + 2 > block->end) return false;
        char16_t unit = (char16_t)get(&data[p], 2);
        if (unit == 0) break;
        block->key.push_back(unit);
    }
    block->value_at = align_block(p + 2);
    block->value_units = 0;
    size_t value_end = block->value_at;
    if (get(&data[at + 4], 2) == 1) {  // text: the value length counts units, the 0 included
        size_t units = value_length;
        if (block->value_at > block->end || units > (block->end - block->value_at) / 2) return false;
        while (units > 0 && get(&data[block->value_at + 2 * (units - 1)], 2) == 0) units--;
        block->value_units = units;
        value_end += 2 * value_length;
    } else {
        value_end += value_length;
    }
    block->children_at = align_block(value_end);
    return block->value_at <= block->end;
}

// The text under key in any string table; empty when there is none.
std::u16string version_text(const std::vector<Resource>& found, const std::u16string& key) {
    for (const Resource& r : found) {
        if (!has_type(r, kRtVersion)) continue;
        VersionBlock root, info, table, entry;
        if (!read_block(r.data, 0, r.data.size(), &root)) continue;
        for (size_t a = root.children_at; a < root.end && read_block(r.data, a, root.end, &info);
             a = align_block(info.end)) {
            if (info.key != u"StringFileInfo") continue;
            for (size_t b = info.children_at; b < info.end && read_block(r.data, b, info.end, &table);
                 b = align_block(table.end)) {
                for (size_t c = table.children_at; c < table.end && read_block(r.data, c, table.end, &entry);
                     c = align_block(entry.end)) {
                    if (entry.key != key || entry.value_units == 0) continue;
                    std::u16string text;
                    for (size_t u = 0; u < entry.value_units; u++)
                        text.push_back((char16_t)get(&r.data[entry.value_at + 2 * u], 2));
                    return text;
                }
            }
        }
    }
    return u"";
}

enum : size_t { kFixedInfoBytes = 52 };
enum : uint32_t { kFixedInfoSignature = 0xFEEF04BD, kFixedInfoStructVersion = 0x00010000 };

static void split_version(uint32_t high, uint32_t low, uint16_t* parts) {
    parts[0] = (uint16_t)(high >> 16);
    parts[1] = (uint16_t)high;
    parts[2] = (uint16_t)(low >> 16);
    parts[3] = (uint16_t)low;
}

static uint16_t hex_units(const std::u16string& text, size_t at) {
    uint16_t value = 0;
    for (size_t i = at; i < at + 4 && i < text.size(); i++) {
        char16_t c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
        value = (uint16_t)(value << 4 | digit);
    }
    return value;
}

bool read_version_info(const std::vector<Resource>& resources, VersionInfo* out) {
    for (const Resource& r : resources) {
        if (!r.type.is_id || r.type.id != kRtVersion) continue;
        VersionInfo info;
        VersionBlock root, child, table, entry;
        if (!read_block(r.data, 0, r.data.size(), &root)) return false;
        if (get(&r.data[2], 2) == kFixedInfoBytes && root.value_at + kFixedInfoBytes <= root.end &&
            get(&r.data[root.value_at], 4) == kFixedInfoSignature) {
            const unsigned char* fixed = &r.data[root.value_at];
            split_version(get(fixed + 8, 4), get(fixed + 12, 4), info.file_version);
            split_version(get(fixed + 16, 4), get(fixed + 20, 4), info.product_version);
            info.file_flags = get(fixed + 28, 4);
            info.file_os = get(fixed + 32, 4);
            info.file_type = get(fixed + 36, 4);
        }
        bool table_read = false;
        for (size_t a = root.children_at; a < root.end && read_block(r.data, a, root.end, &child);
             a = align_block(child.end)) {
            if (child.key != u"StringFileInfo" || table_read) continue;
            if (child.children_at >= child.end || !read_block(r.data, child.children_at, child.end, &table)) continue;
            table_read = true;
            if (table.key.size() == 8) {
                info.language = hex_units(table.key, 0);
                info.code_page = hex_units(table.key, 4);
            }
            for (size_t c = table.children_at; c < table.end && read_block(r.data, c, table.end, &entry);
                 c = align_block(entry.end)) {
                std::u16string text;
                for (size_t u = 0; u < entry.value_units; u++)
                    text.push_back((char16_t)get(&r.data[entry.value_at + 2 * u], 2));
                info.strings.emplace_back(entry.key, text);
            }
        }
        *out = info;
        return true;
    }
    return false;
}

// Appends a block: its header, key and value; children are appended after
// it and its length set by end_block.
static size_t begin_block(std::vector<unsigned char>* out, const std::u16string& key, uint16_t value_length,
                          bool text, const void* value, size_t value_bytes) {
    while (out->size() % kBlockAlignBytes != 0) out->push_back(0);
    size_t at = out->size();
    out->resize(at + kBlockHeaderBytes);
    write_little_endian(&(*out)[at + 2], value_length, 2);
    write_little_endian(&(*out)[at + 4], text ? 1 : 0, 2);
    for (char16_t c : key + u'\0') {
        out->push_back((unsigned char)c);
        out->push_back((unsigned char)(c >> 8));
    }
    while (out->size() % kBlockAlignBytes != 0) out->push_back(0);
    const unsigned char* bytes = static_cast<const unsigned char*>(value);
    out->insert(out->end(), bytes, bytes + value_bytes);
    return at;
}

static void end_block(std::vector<unsigned char>* out, size_t at) {
    write_little_endian(&(*out)[at], out->size() - at, 2);
}

std::vector<unsigned char> version_info_bytes(const VersionInfo& info) {
    std::vector<unsigned char> out;
    unsigned char fixed[kFixedInfoBytes] = {0};
    uint32_t words[13] = {kFixedInfoSignature, kFixedInfoStructVersion,
                          (uint32_t)info.file_version[0] << 16 | info.file_version[1],
                          (uint32_t)info.file_version[2] << 16 | info.file_version[3],
                          (uint32_t)info.product_version[0] << 16 | info.product_version[1],
                          (uint32_t)info.product_version[2] << 16 | info.product_version[3],
                          0x3F, info.file_flags, info.file_os, info.file_type, 0, 0, 0};
    for (size_t i = 0; i < 13; i++) write_little_endian(fixed + 4 * i, words[i], 4);
    size_t root = begin_block(&out, u"VS_VERSION_INFO", kFixedInfoBytes, false, fixed, sizeof fixed);
    size_t string_info = begin_block(&out, u"StringFileInfo", 0, true, nullptr, 0);
    char table_key[9];
    snprintf(table_key, sizeof table_key, "%04x%04x", info.language, info.code_page);
    size_t table = begin_block(&out, std::u16string(table_key, table_key + 8), 0, true, nullptr, 0);
    for (const auto& [key, text] : info.strings) {
        std::vector<unsigned char> value;
        for (char16_t c : text + u'\0') {
            value.push_back((unsigned char)c);
            value.push_back((unsigned char)(c >> 8));
        }
        size_t entry = begin_block(&out, key, (uint16_t)(text.size() + 1), true, value.data(), value.size());
        end_block(&out, entry);
    }
    end_block(&out, table);
    end_block(&out, string_info);
    size_t var_info = begin_block(&out, u"VarFileInfo", 0, true, nullptr, 0);
    unsigned char translation[4];
    write_little_endian(translation, info.language, 2);
    write_little_endian(translation + 2, info.code_page, 2);
    size_t var = begin_block(&out, u"Translation", sizeof translation, false, translation, sizeof translation);
    end_block(&out, var);
    end_block(&out, var_info);
    end_block(&out, root);
    return out;
}

// "1", "1.2", "1.2.3" or "1.2.3.4", each part 0-65535; false otherwise.
static bool parse_version_number(const std::string& text, uint16_t* parts) {
    uint16_t found[4] = {0, 0, 0, 0};
    size_t count = 0, at = 0;
    for (;;) {
        size_t end = text.find('.', at);
        std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (count == 4 || part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        unsigned long value = strtoul(part.c_str(), nullptr, 10);
        if (value > 0xffff) return false;
        found[count++] = (uint16_t)value;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    for (size_t i = 0; i < 4; i++) parts[i] = found[i];
    return true;
}

static const char* const kStringKeys[] = {"CompanyName",     "FileDescription",  "FileVersion",  "InternalName",
                                          "LegalCopyright",  "LegalTrademarks",  "OriginalFilename",
                                          "ProductName",     "ProductVersion",   "Comments",     "PrivateBuild",
                                          "SpecialBuild"};

static bool same_ascii_letters(const std::string& a, const char* b) {
    if (a.size() != strlen(b)) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i])) return false;
    return true;
}

static void set_string(VersionInfo* info, const std::u16string& key, const std::u16string& text) {
    for (auto& entry : info->strings) {
        if (entry.first == key) {
            entry.second = text;
            return;
        }
    }
    info->strings.emplace_back(key, text);
}

bool apply_version_setting(VersionInfo* info, const std::string& setting, bool* number_given, std::string* reason) {
    size_t equals = setting.find('=');
    if (equals == std::string::npos || equals == 0) {
        *reason = "--version-info takes KEY=VALUE, not '" + setting + "'";
        return false;
    }
    std::string key = setting.substr(0, equals), value = setting.substr(equals + 1);
    bool file_number = key == "FILEVERSION", product_number = key == "PRODUCTVERSION";
    if (file_number || product_number) {
        if (!parse_version_number(value, file_number ? info->file_version : info->product_version)) {
            *reason = "--version-info " + key + " takes a version of up to four numbers 0-65535 (1.2.3.4), not '" +
                      value + "'";
            return false;
        }
        number_given[file_number ? 0 : 1] = true;
        return true;
    }
    for (const char* known : kStringKeys) {
        if (!same_ascii_letters(key, known)) continue;
        std::u16string text;
        if (!utf8_to_utf16(value, &text) || text.size() > 4000) {
            *reason = "--version-info " + std::string(known) + " is not valid UTF-8 or is too long";
            return false;
        }
        set_string(info, std::u16string(known, known + strlen(known)), text);
        // Explorer shows the numbers: a version given as text that reads as
        // one sets them too, unless they are given themselves.
        bool file = strcmp(known, "FileVersion") == 0, product = strcmp(known, "ProductVersion") == 0;
        if ((file && !number_given[0]) || (product && !number_given[1]))
            parse_version_number(value, file ? info->file_version : info->product_version);
        return true;
    }
    std::string keys;
    for (const char* known : kStringKeys) keys += std::string(known) + ", ";
    *reason = "--version-info does not know the key '" + key + "'; it takes " + keys + "FILEVERSION and PRODUCTVERSION";
    return false;
}
