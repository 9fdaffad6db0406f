#include "paths/directories.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "paths/template.h"

enum : int { kKnownDirectoriesMax = 1024 };

struct KnownDirectories {
    wunit* entries[kKnownDirectoriesMax];
    bool made[kKnownDirectoriesMax];  // created by this process
    int count;
};

static KnownDirectories g_known;

static int __stdcall create_directory_w(const wunit* path, void* security) {
    return CreateDirectoryW(path, static_cast<LPSECURITY_ATTRIBUTES>(security));
}
static CreateDirectoryFunction g_create_directory = create_directory_w;

void set_create_directory_function(CreateDirectoryFunction function) {
    g_create_directory = function != nullptr ? function : create_directory_w;
}

static void remember(const wunit* path, bool made) {
    if (g_known.count >= kKnownDirectoriesMax) return;  // still created, no longer recorded
    size_t bytes = (wide_length(path) + 1) * sizeof(wunit);
    wunit* copy = static_cast<wunit*>(malloc(bytes));
    if (copy == nullptr) report_error(kMessageNoMemory);
    memcpy(copy, path, bytes);
    g_known.made[g_known.count] = made;
    g_known.entries[g_known.count++] = copy;
}

void forget_known_directories() {
    for (int i = 1; i < g_known.count; i++) free(g_known.entries[i]);
    if (g_known.count > 1) g_known.count = 1;
}

bool create_directory(const wunit* path) {
    if (g_known.count == 0) {
        static const wunit home_template[] = {'{', 'H', 'O', 'M', 'E', '}', 0};
        static wunit home[kPathCapacityUnits];
        if (!expand_path_template(home, home_template, kPathCapacityUnits)) report_expand_failure(home_template);
        remember(home, false);
    }
    // Compared unit for unit: paths differing only in case count as
    // different, which costs at most a redundant creation call.
    for (int i = 0; i < g_known.count; i++) {
        if (wide_equal(g_known.entries[i], path)) return true;
    }
    if (path[0] != 0 && path[1] == ':' && path[2] == 0) return true;  // a bare drive such as C:
    bool made = g_create_directory(path, nullptr) != 0;
    if (!made) {
        if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
        // A file of that name also "already exists": no folder for what
        // goes below it.
        if (!is_directory(path)) return false;
    }
    remember(path, made);
    return true;
}

void remove_made_directories() {
    // Made from the top down, so removed from the bottom up; one that is
    // not empty (another program's file, or a file that could not go)
    // stays, and so do those above it.
    for (int i = g_known.count; i > 0; i--) {
        if (g_known.made[i - 1]) RemoveDirectoryW(g_known.entries[i - 1]);
    }
}

bool parent_directory_is_new(const wunit* path) {
    size_t cut = wide_length(path);
    while (cut > 0 && path[cut - 1] != '\\') cut--;
    if (cut <= 1) return false;
    for (int i = 0; i < g_known.count; i++) {
        const wunit* known = g_known.entries[i];
        if (g_known.made[i] && wide_length(known) == cut - 1 && memcmp(known, path, (cut - 1) * sizeof(wunit)) == 0)
            return true;
    }
    return false;
}

// Works on the caller's buffer holding the file path in its first end
// units: cuts it at the parent's end, and puts the backslash back before
// returning, so every level of the walk shares one buffer.
static bool create_parents_in(wunit* buffer, size_t end) {
    size_t cut = end;
    while (cut > 1 && buffer[cut - 1] != '\\') cut--;
    // A backslash in the very first unit is not a parent boundary.
    if (cut <= 1) return true;
    size_t slash = cut - 1;
    buffer[slash] = 0;
    bool ok = create_directory(buffer);
    if (!ok) {
        create_parents_in(buffer, slash);
        ok = create_directory(buffer);
    }
    buffer[slash] = '\\';
    return ok;
}

bool create_parent_directories(const wunit* path) {
    static wunit working[kPathCapacityUnits];
    wide_copy(working, kPathCapacityUnits, path, "the directory path");
    return create_parents_in(working, wide_length(working));
}

bool is_directory(const wunit* path) {
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool create_directory_and_parents(const wunit* path) {
    static wunit working[kPathCapacityUnits];
    wide_copy(working, kPathCapacityUnits, path, "the directory path");
    size_t end = wide_length(working);
    while (end > 1 && working[end - 1] == '\\') working[--end] = 0;
    if (create_directory(working)) return true;
    create_parents_in(working, end);
    return create_directory(working);
}
