#include "paths/template.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "diagnostics/report.h"
#include "paths/environment.h"
#include "paths/known_folders.h"
#include "paths/template_rules.h"

static const char kOutputWhat[] = "the expanded path";

static unsigned long long g_payload_id;

static CacheOverride g_cache_override = kCacheOverrideAll;
static CacheSource g_cache_source = kCacheFromDefault;
static const wunit* g_program_path = nullptr;

void set_payload_id(unsigned long long id) { g_payload_id = id; }

static const wunit* g_unpacked_dir = nullptr;

void set_unpacked_dir(const wunit* folder) { g_unpacked_dir = folder; }

void set_cache_override(CacheOverride override_mode) { g_cache_override = override_mode; }

CacheSource cache_folder_source() { return g_cache_source; }

void set_program_path(const wunit* path) { g_program_path = path; }

void append_payload_id(wunit* out, size_t capacity_units, unsigned long long id) {
    wide_append_hex64(out, capacity_units, id, kOutputWhat);
}

static wunit ascii_upper(wunit c) { return (c >= 'a' && c <= 'z') ? (wunit)(c - 'a' + 'A') : c; }

void strip_exe_suffix(wunit* text) {
    size_t length = wide_length(text);
    if (length < 4) return;
    wunit* tail = text + length - 4;
    if (tail[0] == '.' && ascii_upper(tail[1]) == 'E' && ascii_upper(tail[2]) == 'X' && ascii_upper(tail[3]) == 'E')
        tail[0] = 0;
}

void cut_at_last_backslash(wunit* text) {
    wunit* last = nullptr;
    for (wunit* p = text; *p != 0; p++) {
        if (*p == '\\') last = p;
    }
    if (last != nullptr) *last = 0;
}

static bool is_all_digits(const wunit* s) {
    if (s[0] == 0) return false;
    for (; *s != 0; s++) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// Appends the value of a launcher variable inherited from the environment;
// false when it is unset or empty. The value ends up in a path, so anything
// but a plain number (such as "..\x") is refused.
static bool append_inherited_number(const char* name, wunit* out, size_t room) {
    wunit* inherited = env_get(name);
    if (inherited == nullptr) return false;
    if (!is_all_digits(inherited)) {
        char message[96];
        strcpy(message, name);  // names are at most 39 characters
        strcat(message, " is not a decimal number");
        report_fatal(message);
    }
    wide_append(out, room, inherited, kOutputWhat);
    free(inherited);
    return true;
}

// Inserts the placeholder's value at out, which has room units (terminator
// included). Returns false when the expansion fails.
static bool insert_value(Placeholder which, wunit* out, size_t room) {
    out[0] = 0;
    switch (which) {
    case kTemp: {
        // GetTempPathW returns the length it needs when the buffer is too
        // small, so only a result below the room is a whole path.
        DWORD length = GetTempPathW((DWORD)room, out);
        return length != 0 && length < room;
    }
    case kProgram:
        if (g_program_path == nullptr) return own_module_path(out, room);
        wide_append(out, room, g_program_path, kOutputWhat);
        return true;
    case kProgramBase:
    case kProgramDir: {
        static const wunit program[] = {'{', 'P', 'R', 'O', 'G', 'R', 'A', 'M', '}', 0};
        if (!expand_path_template(out, program, room)) return false;
        if (which == kProgramBase) strip_exe_suffix(out);
        else cut_at_last_backslash(out);
        return true;
    }
    case kPid:
        if (!append_inherited_number(kEnvParent, out, room))
            wide_append_decimal(out, room, GetCurrentProcessId(), kOutputWhat);
        return true;
    case kHome:
        return append_known_folder(kProfileFolder, out, room);
    case kCacheDir:
        return append_cache_folder(g_cache_override, out, room, &g_cache_source);
    case kTime: {
        if (append_inherited_number(kEnvStart, out, room)) return true;
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        unsigned long long ticks = ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime;
        wunit value[24] = {0};
        wide_append_decimal(value, 24, ticks, kOutputWhat);
        // Stored so that later expansions, and launchers started by the
        // child, use the same value.
        env_set(kEnvStart, value);
        wide_append(out, room, value, kOutputWhat);
        return true;
    }
    case kPayloadId:
        append_payload_id(out, room, g_payload_id);
        return true;
    case kUnpackedDir:
        if (g_unpacked_dir == nullptr) return false;
        wide_append(out, room, g_unpacked_dir, kOutputWhat);
        return true;
    case kUnknown:
        break;
    }
    return false;
}

bool expand_path_template(wunit* output, const wunit* template_text, size_t capacity_units) {
    if (capacity_units == 0) report_overflow(kOutputWhat);
    output[0] = 0;
    size_t used = 0;
    for (const wunit* p = template_text; *p != 0;) {
        TemplatePart part;
        next_template_part(p, &part);
        // The template's own text not fitting is an expansion failure.
        for (; p < part.literal_end; p++) {
            if (capacity_units - used < 2) return false;
            output[used++] = *p;
            output[used] = 0;
        }
        p = part.next;
        if (!part.found) continue;
        if (part.which == kUnknown) return false;
        if (!insert_value(part.which, output + used, capacity_units - used)) return false;
        used += wide_length(output + used);
        if (part.which == kTemp || part.which == kHome || part.which == kCacheDir) {
            while (used > 0 && output[used - 1] == '\\') output[--used] = 0;
        }
    }
    return true;
}

// Matches name from its unit at against the component's text from t: each
// placeholder as name_fits_last_component says, with every split of a run
// of digits tried (a number may be followed by literal digits).
static bool fits_from(const wunit* t, const wunit* name, bool* varies) {
    if (*t == 0) return *name == 0;
    if (*t != '{') {
        if (*name == 0 || ascii_upper(*t) != ascii_upper(*name)) return false;
        // Outside ASCII, only the same unit: folders differing there are
        // other folders.
        return fits_from(t + 1, name + 1, varies);
    }
    TemplatePart part;
    next_template_part(t, &part);
    if (!part.found) return false;
    Placeholder which = part.which;
    const wunit* after = part.next;
    if (!placeholder_varies(which)) return false;
    *varies = true;
    if (which == kPayloadId) {
        for (size_t i = 0; i < kPayloadIdUnits; i++) {
            wunit c = name[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
        }
        return fits_from(after, name + kPayloadIdUnits, varies);
    }
    // A process id or a count of 100 ns ticks: at most 20 digits.
    for (size_t digits = 1; digits <= 20 && name[digits - 1] >= '0' && name[digits - 1] <= '9'; digits++) {
        if (fits_from(after, name + digits, varies)) return true;
    }
    return false;
}

bool name_fits_last_component(const wunit* template_text, const wunit* name) {
    const wunit* last = template_text;
    for (const wunit* p = template_text; *p != 0; p++) {
        if (*p == '\\' || *p == '/') last = p + 1;
    }
    bool varies = false;
    return fits_from(last, name, &varies) && varies;
}

bool expand_target_folder(wunit* target, const wunit* template_text) {
    if (!expand_path_template(target, template_text, kPathCapacityUnits)) return false;
    for (wunit* p = target; *p != 0; p++) {
        if (*p == '/') *p = '\\';
    }
    return is_absolute_target(target);
}
