// Version information (a VS_VERSIONINFO resource): read from the main
// program, changed by --version-info, written for the executable. Explorer's
// Details, the task manager, installers and support staff read it.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "tools/pack/pe/pe_reader.h"

enum : uint32_t { kRtVersion = 16 };

struct VersionInfo {
    // VS_FIXEDFILEINFO's versions, each as four 16-bit parts.
    uint16_t file_version[4] = {0, 0, 0, 0};
    uint16_t product_version[4] = {0, 0, 0, 0};
    uint32_t file_flags = 0, file_os = 0x40004 /* VOS_NT_WINDOWS32 */, file_type = 1 /* VFT_APP */;
    uint16_t language = 0x0409;  // the string table's and the translation's
    uint16_t code_page = 1200;   // UTF-16
    std::vector<std::pair<std::u16string, std::u16string>> strings;  // in order
};

// The first version resource's content; false when there is none or it is
// damaged (info then keeps what it held).
bool read_version_info(const std::vector<Resource>& resources, VersionInfo* info);

// The resource's bytes for info.
std::vector<unsigned char> version_info_bytes(const VersionInfo& info);

// Applies one --version-info KEY=VALUE: a standard string key (any case;
// CompanyName, FileDescription, FileVersion, InternalName, LegalCopyright,
// LegalTrademarks, OriginalFilename, ProductName, ProductVersion, Comments,
// PrivateBuild, SpecialBuild) sets that text, FILEVERSION or PRODUCTVERSION
// ("1.2.3.4", fewer parts are zero) the number. FileVersion and
// ProductVersion given as such a number set the number too, unless it is
// given itself. False with a reason for anything else.
bool apply_version_setting(VersionInfo* info, const std::string& setting, bool* number_given, std::string* reason);

// The text under key in the string tables of any version resource; empty
// when there is none.
std::u16string version_text(const std::vector<Resource>& found, const std::u16string& key);
