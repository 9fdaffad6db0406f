#include "paths/template_rules.h"

static wunit ascii_upper(wunit c) { return (c >= 'a' && c <= 'z') ? (wunit)(c - 'a' + 'A') : c; }

static bool name_is(const wunit* name, const char* upper) {
    size_t i = 0;
    for (; upper[i] != 0; i++) {
        if (ascii_upper(name[i]) != (wunit)upper[i]) return false;
    }
    return name[i] == 0;
}

Placeholder placeholder_of(const wunit* name) {
    static const struct { const char* name; Placeholder which; } table[] = {
        {"TEMP", kTemp}, {"PROGRAM", kProgram}, {"PROGRAM_BASE", kProgramBase}, {"PROGRAM_DIR", kProgramDir},
        {"PID", kPid},   {"HOME", kHome},       {"CACHE_DIR", kCacheDir},       {"TIME", kTime},
        {"PAYLOAD_ID", kPayloadId}, {"UNPACKED_DIR", kUnpackedDir},
    };
    for (const auto& entry : table) {
        if (name_is(name, entry.name)) return entry.which;
    }
    return kUnknown;
}

bool placeholder_is_absolute(Placeholder which) {
    return which == kTemp || which == kProgram || which == kProgramBase || which == kProgramDir || which == kHome ||
           which == kCacheDir;
}

bool placeholder_is_per_start(Placeholder which) { return which == kPid || which == kTime; }

bool placeholder_is_child_only(Placeholder which) { return which == kUnpackedDir; }

bool placeholder_is_cache_dir(Placeholder which) { return which == kCacheDir; }

bool placeholder_varies(Placeholder which) { return placeholder_is_per_start(which) || which == kPayloadId; }

// Calls found with each placeholder of the template, as the expansion reads
// them: a "{" opens one (an earlier one never closed is dropped), "}"
// closes it. Stops early when found returns true.
static bool any_placeholder(const wunit* template_text, bool (*found)(Placeholder, void*), void* context) {
    wunit name[kNameCapacityUnits];
    size_t name_units = 0;
    bool open = false;
    for (const wunit* p = template_text; *p != 0; p++) {
        if (*p == '{') {
            open = true;
            name_units = 0;
        } else if (*p == '}' && open) {
            open = false;
            name[name_units] = 0;
            if (found(placeholder_of(name), context)) return true;
        } else if (open) {
            if (name_units == kNameCapacityUnits - 1) return false;
            name[name_units++] = *p;
        }
    }
    return false;
}

struct PropertyCheck {
    bool (*property)(Placeholder);
};

bool template_has(const wunit* template_text, bool (*property)(Placeholder)) {
    PropertyCheck check = {property};
    return any_placeholder(
        template_text, [](Placeholder which, void* context) { return static_cast<PropertyCheck*>(context)->property(which); },
        &check);
}

Placeholder first_placeholder(const wunit* template_text) {
    if (template_text[0] != '{') return kUnknown;
    Placeholder first = kUnknown;
    any_placeholder(
        template_text,
        [](Placeholder which, void* context) {
            *static_cast<Placeholder*>(context) = which;
            return true;
        },
        &first);
    return first;
}

bool is_absolute_target(const wunit* t) {
    bool drive = (ascii_upper(t[0]) >= 'A' && ascii_upper(t[0]) <= 'Z') && t[1] == ':' && t[2] == '\\';
    bool network = t[0] == '\\' && t[1] == '\\';
    return drive || network;
}
