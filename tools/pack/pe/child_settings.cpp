#include "tools/pack/pe/child_settings.h"

#include "launcher/command_line.h"
#include "launcher/quote.h"
#include "paths/template_rules.h"
#include "payload/format.h"
#include "payload/launch_settings.h"
#include "tools/pack/io/output.h"
#include "tools/pack/io/utf.h"

static std::u16string wide_of(const char* option, const std::string& text) {
    std::u16string wide;
    if (!utf8_to_utf16(text, &wide)) fail(std::string(option) + " is not valid UTF-8: " + text);
    return wide;
}

std::string placeholder_list(bool in_template) {
    std::string list;
    for (size_t i = 0; i < placeholder_count(); i++) {
        const char* name = nullptr;
        Placeholder which = placeholder_listed(i, &name);
        if (in_template && placeholder_is_child_only(which)) continue;
        list += std::string(list.empty() ? "" : " ") + "{" + name + "}";
    }
    return list;
}

void check_placeholders(const char* option, const std::u16string& text, bool in_template) {
    const wunit* start = reinterpret_cast<const wunit*>(text.c_str());
    for (const wunit* p = start; *p != 0;) {
        TemplatePart part;
        next_template_part(p, &part);
        if (!part.closed) fail(std::string(option) + " has a \"{\" that is never closed: " + utf16_to_utf8(text));
        p = part.next;
        if (!part.found) continue;
        std::u16string name(reinterpret_cast<const char16_t*>(part.name), (size_t)(part.name_end - part.name));
        if (part.which == kUnknown)
            fail(std::string(option) + " names an unknown placeholder {" + utf16_to_utf8(name) + "}; the placeholders are " +
                 placeholder_list(in_template));
        if (in_template && placeholder_is_child_only(part.which))
            fail(std::string(option) + " cannot hold {" + utf16_to_utf8(name) + "}: it is the folder the template names");
    }
}

void check_child_settings(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // The launcher's path comes first on the line: MAX_PATH units is what
    // a program can be started from.
    size_t units = 260;
    for (const std::string& arg : args) {
        std::u16string wide = wide_of("--arg", arg);
        check_placeholders("--arg", wide, false);
        units += 1 + quoted_argument_units(reinterpret_cast<const wunit*>(wide.c_str()));
    }
    if (units > kChildCommandLineMaxUnits)
        fail("--arg: the arguments do not fit a command line (" + std::to_string(units) +
             " units with the executable's path; at most " + std::to_string(kChildCommandLineMaxUnits) + ")");
    for (const std::string& variable : env) {
        std::u16string wide = wide_of("--env", variable);
        size_t equals = wide.find(u'=');
        if (equals == std::u16string::npos || equals == 0)
            fail("--env takes NAME=VALUE with a name before the first \"=\", not '" + variable + "'");
        check_placeholders("--env", wide.substr(equals + 1), false);
        if (wide.size() - equals - 1 >= 32767) fail("--env: the value of " + variable.substr(0, equals) +
                                                    " is longer than a variable's value can be");
    }
}

static void put_text(std::vector<unsigned char>* out, const std::u16string& text) {
    unsigned char head[kLaunchTextHeadBytes];
    write_little_endian(head, text.size(), kLaunchTextHeadBytes);
    out->insert(out->end(), head, head + kLaunchTextHeadBytes);
    for (char16_t unit : text) {
        out->push_back((unsigned char)(unit & 0xFF));
        out->push_back((unsigned char)(unit >> 8));
    }
}

void add_child_settings(std::vector<Resource>* resources, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) {
    if (args.empty() && env.empty()) return;
    Resource r;
    r.type = ResourceKey{true, kPayloadResourceType, u""};
    r.name = ResourceKey{true, kLaunchSettingsResourceId, u""};
    r.language = 0;
    r.data.assign(kLaunchSettingsMagic, kLaunchSettingsMagic + 4);
    r.data.resize(kLaunchSettingsHeadBytes);
    write_little_endian(&r.data[4], args.size(), 4);
    write_little_endian(&r.data[8], env.size(), 4);
    for (const std::string& arg : args) put_text(&r.data, wide_of("--arg", arg));
    for (const std::string& variable : env) put_text(&r.data, wide_of("--env", variable));
    resources->push_back(r);
}

bool read_child_settings(const std::vector<Resource>& resources, std::vector<std::string>* args,
                         std::vector<std::string>* env) {
    for (const Resource& r : resources) {
        if (!r.type.is_id || r.type.id != kPayloadResourceType || !r.name.is_id ||
            r.name.id != kLaunchSettingsResourceId)
            continue;
        LaunchSettings settings;
        if (!read_launch_settings(r.data.data(), r.data.size(), &settings)) return false;
        std::vector<wunit> text(32768);
        size_t at = kLaunchSettingsHeadBytes;
        for (uint32_t i = 0; i < settings.arguments + settings.variables; i++) {
            if (!next_launch_text(&settings, &at, text.data(), text.size())) return false;
            std::string utf8 = utf16_to_utf8(std::u16string(text.data(), text.data() + wide_length(text.data())));
            (i < settings.arguments ? args : env)->push_back(utf8);
        }
    }
    return true;
}
