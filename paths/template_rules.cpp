#include "paths/template_rules.h"

static wunit ascii_upper(wunit c) { return (c >= 'a' && c <= 'z') ? (wunit)(c - 'a' + 'A') : c; }

// upper must be in capitals already. A shorter name stops at its own terminator, which differs
// from upper[i], so nothing past it is read.
static bool name_is(const wunit* name, const char* upper) {
    size_t i = 0;
    for (; upper[i] != 0; i++) {
        if (ascii_upper(name[i]) != (wunit)upper[i]) return false;
    }
    // Refuses a longer name that merely starts alike: "PROGRAM_BASE" is not "PROGRAM".
    return name[i] == 0;
}

static const struct {
    const char* name;
    Placeholder which;
} kPlaceholders[] = {
    {"CACHE_DIR", kCacheDir}, {"HOME", kHome}, {"TEMP", kTemp}, {"PROGRAM", kProgram},
    {"PROGRAM_BASE", kProgramBase}, {"PROGRAM_DIR", kProgramDir}, {"PID", kPid}, {"TIME", kTime},
    {"PAYLOAD_ID", kPayloadId}, {"UNPACKED_DIR", kUnpackedDir},
};

Placeholder placeholder_of(const wunit* name) {
    for (const auto& entry : kPlaceholders) {
        if (name_is(name, entry.name)) return entry.which;
    }
    return kUnknown;
}

size_t placeholder_count() { return sizeof kPlaceholders / sizeof kPlaceholders[0]; }

Placeholder placeholder_listed(size_t i, const char** name) {
    *name = kPlaceholders[i].name;
    return kPlaceholders[i].which;
}

bool placeholder_is_absolute(Placeholder which) {
    return which == kTemp || which == kProgram || which == kProgramBase || which == kProgramDir || which == kHome ||
           which == kCacheDir;
}

bool placeholder_is_per_start(Placeholder which) { return which == kPid || which == kTime; }

bool placeholder_is_child_only(Placeholder which) { return which == kUnpackedDir; }

bool placeholder_is_cache_dir(Placeholder which) { return which == kCacheDir; }

bool placeholder_varies(Placeholder which) { return placeholder_is_per_start(which) || which == kPayloadId; }

void next_template_part(const wunit* from, TemplatePart* part) {
    const wunit* p = from;
    while (*p != 0 && *p != '{') p++;
    *part = TemplatePart{p, false, kUnknown, nullptr, nullptr, true, p};
    if (*p == 0) return;
    const wunit* close = p + 1;
    while (*close != 0 && *close != '}' && *close != '{') close++;
    part->next = *close == '}' ? close + 1 : close;
    if (*close != '}') {
        part->closed = false;
        return;
    }
    part->found = true;
    part->name = p + 1;
    part->name_end = close;
    size_t units = (size_t)(close - (p + 1));
    if (units >= kNameCapacityUnits) return;  // no placeholder is named so long
    wunit name[kNameCapacityUnits];
    for (size_t u = 0; u < units; u++) name[u] = p[1 + u];
    name[units] = 0;
    part->which = placeholder_of(name);
}

// Calls found with each placeholder of the template. Stops early when
// found returns true.
static bool any_placeholder(const wunit* template_text, bool (*found)(Placeholder, void*), void* context) {
    for (const wunit* p = template_text; *p != 0;) {
        TemplatePart part;
        next_template_part(p, &part);
        if (part.found && found(part.which, context)) return true;
        p = part.next;
    }
    return false;
}

// Wraps the function pointer in an object, since a void* is only sure to carry pointers to
// objects.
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
            // Stops the scan at the first closed placeholder; "{PID" never closes one, so first
            // stays kUnknown.
            return true;
        },
        &first);
    return first;
}

bool is_absolute_target(const wunit* t) {
    // The tests run left to right and stop at a terminator, so short text is not overread. "C:x"
    // and "C:/x" are both refused.
    bool drive = (ascii_upper(t[0]) >= 'A' && ascii_upper(t[0]) <= 'Z') && t[1] == ':' && t[2] == '\\';
    bool network = t[0] == '\\' && t[1] == '\\';
    return drive || network;
}
