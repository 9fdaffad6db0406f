#include "payload/names.h"

#include <stdlib.h>
#include <string.h>

#include "diagnostics/messages.h"
#include "diagnostics/report.h"

const char kReservedNamePrefix[] = "~vortel-onefile";

bool is_name_separator(wunit c) { return c == '\\' || c == '/'; }

static wunit ascii_upper(wunit c) { return (c >= 'a' && c <= 'z') ? (wunit)(c - 'a' + 'A') : c; }

// True when the units [start, end) equal the upper-case ASCII text, in any case.
static bool equals_ascii(const wunit* start, const wunit* end, const char* upper) {
    for (; *upper != 0; upper++, start++) {
        if (start == end || ascii_upper(*start) != (wunit)*upper) return false;
    }
    return start == end;
}

static bool starts_with_ascii(const wunit* start, const wunit* end, const char* text) {
    for (; *text != 0; text++, start++) {
        if (start == end || ascii_upper(*start) != ascii_upper((wunit)*text)) return false;
    }
    return true;
}

// Windows opens a device, not a file, for a component whose part before the
// first dot, less trailing spaces, is a device name: "nul", "NUL.txt",
// "nul .txt" and "com1.log" all name a device.
static bool is_device_name(const wunit* start, const wunit* end) {
    const wunit* base_end = start;
    while (base_end != end && *base_end != '.') base_end++;
    while (base_end != start && base_end[-1] == ' ') base_end--;
    static const char* const plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : plain) {
        if (equals_ascii(start, base_end, device)) return true;
    }
    if (base_end - start != 4) return false;
    if (!equals_ascii(start, start + 3, "COM") && !equals_ascii(start, start + 3, "LPT")) return false;
    wunit digit = start[3];
    // Superscript one, two and three count as digits for these devices.
    return (digit >= '0' && digit <= '9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3;
}

static bool component_is_safe(const wunit* start, const wunit* end) {
    size_t length = (size_t)(end - start);
    if (length == 0) return false;
    if (length == 1 && start[0] == '.') return false;
    if (length == 2 && start[0] == '.' && start[1] == '.') return false;
    if (end[-1] == '.' || end[-1] == ' ') return false;
    if (is_device_name(start, end)) return false;
    return !starts_with_ascii(start, end, kReservedNamePrefix);
}

bool entry_name_is_safe(const wunit* name) {
    if (name[0] == 0 || is_name_separator(name[0])) return false;
    const wunit* start = name;  // first unit of the current component
    for (const wunit* p = name;; p++) {
        // A drive ("C:"), a device path ("\\?\", "\\.\") or a stream
        // ("file:stream") all need a colon or a leading separator.
        if (*p == ':') return false;
        // Characters Windows refuses in file names: such a file could never
        // be written.
        if ((*p != 0 && *p < 0x20) || *p == '<' || *p == '>' || *p == '"' || *p == '|' || *p == '?' || *p == '*')
            return false;
        // A surrogate without its partner is no character: such a name has
        // no UTF-8 form, so on Linux two of them could land in one file.
        if (*p >= 0xD800 && *p <= 0xDBFF) {
            if (p[1] < 0xDC00 || p[1] > 0xDFFF) return false;
            p++;
            continue;
        }
        if (*p >= 0xDC00 && *p <= 0xDFFF) return false;
        if (*p == 0 || is_name_separator(*p)) {
            if (!component_is_safe(start, p)) return false;
            if (*p == 0) return true;
            start = p + 1;
        }
    }
}

NameClash take_entry_name(TakenNames* taken, const wunit* folded, size_t number, size_t* other) {
    if (name_index_find(&taken->files, folded, other)) return kNameClashSameFile;
    if (name_index_find(&taken->folders, folded, other)) return kNameClashFileAndFolder;
    size_t units = wide_length(folded);
    wunit* prefix = static_cast<wunit*>(malloc((units + 1) * sizeof(wunit)));
    if (prefix == nullptr) report_error(kMessageNoMemory);
    memcpy(prefix, folded, (units + 1) * sizeof(wunit));
    NameClash clash = kNoClash;
    for (size_t i = 0; i < units && clash == kNoClash; i++) {
        if (prefix[i] != '\\') continue;
        prefix[i] = 0;
        if (name_index_find(&taken->files, prefix, other)) clash = kNameClashFileAndFolder;
        prefix[i] = '\\';
    }
    if (clash == kNoClash) {
        for (size_t i = 0; i < units; i++) {
            if (prefix[i] != '\\') continue;
            prefix[i] = 0;
            name_index_add(&taken->folders, prefix, number);  // false: another entry's folder already
            prefix[i] = '\\';
        }
        name_index_add(&taken->files, folded, number);
    }
    free(prefix);
    return clash;
}

void free_taken_names(TakenNames* taken) {
    name_index_free(&taken->files);
    name_index_free(&taken->folders);
}
