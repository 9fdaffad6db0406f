// Report forms that carry Windows error codes or wide strings.
//
// The texts are put together piece by piece rather than with snprintf: in
// C++ mingw's snprintf brings its own printf engine, some 20 KB of the
// launcher's size, for three fixed forms.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "diagnostics/messages.h"
#include "diagnostics/report.h"

// Room for the longest path Windows has (UNICODE_STRING_MAX_CHARS units)
// even when every unit becomes two bytes in the ANSI code page, plus the
// message around it.
static char g_text[3 * UNICODE_STRING_MAX_CHARS + 512];

enum : size_t {
    kPathUnits = UNICODE_STRING_MAX_CHARS + 1,
};

struct Text {
    char* end;
    size_t room;  // bytes left, the terminator's included
};

static Text start_text() {
    g_text[0] = 0;
    return Text{g_text, sizeof g_text};
}

static void put(Text* text, const char* s) {
    while (*s != 0 && text->room > 1) {
        *text->end++ = *s++;
        text->room--;
    }
    *text->end = 0;
}

// Converted to the ANSI code page as %ls would, with "?" for what it lacks.
static void put_wide(Text* text, const wchar_t* s) {
    int written = WideCharToMultiByte(CP_ACP, 0, s, -1, text->end, (int)text->room, nullptr, nullptr);
    if (written <= 0) {
        *text->end = 0;  // too long for the room: leave the path out
        return;
    }
    text->end += written - 1;
    text->room -= written - 1;
}

static void put_signed(Text* text, long value) {
    char digits[24];
    int count = 0;
    unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    do {
        digits[count++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[count++] = '-';
    char ordered[24];
    for (int i = 0; i < count; i++) ordered[i] = digits[count - 1 - i];
    ordered[count] = 0;
    put(text, ordered);
}

// message, the code and the system's text for it, on one line: the system
// ends its texts with CR LF, which would break the report in two.
static void put_system_error(Text* text, const char* message, long code) {
    char* system_text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, (DWORD)code, 1033, (LPSTR)&system_text, 0, nullptr);
    // Without an English text for the code (a system without English message
    // texts, or an unknown code) the number in the brackets has to do.
    bool has_text = length != 0 && system_text != nullptr;
    while (has_text && length > 0 &&
           (system_text[length - 1] == '\r' || system_text[length - 1] == '\n' || system_text[length - 1] == ' '))
        system_text[--length] = 0;
    const char* shown = has_text && length > 0 ? system_text : "no system text for this code";
    put(text, message);
    put(text, " ([Error ");
    put_signed(text, code);
    put(text, "] ");
    put(text, shown);
    put(text, ")");
    if (system_text != nullptr) LocalFree(system_text);
}

static const wchar_t* g_advised_folder = nullptr;
static const char* g_move_hint = nullptr;

void set_folder_advice(const wchar_t* folder, const char* move_hint) {
    g_advised_folder = folder;
    g_move_hint = move_hint;
}

bool is_unwritable_folder_code(long code) {
    switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_NOT_READY:
    case ERROR_PATH_NOT_FOUND:  // a drive or share that is not there
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED
    case ERROR_NOT_ENOUGH_QUOTA:
        return true;
    }
    return false;
}

bool is_blocked_by_policy_code(long code) {
    // Software restriction and AppLocker policies; application control
    // (code integrity) policies.
    return code == ERROR_ACCESS_DISABLED_BY_POLICY || code == 786 /* ERROR_ACCESS_DISABLED_NO_SAFER_UI_BY_POLICY */ ||
           code == 4551 /* ERROR_SYSTEM_INTEGRITY_POLICY_VIOLATION */;
}

// The advice for code after the report's own text, on its line: what the
// folder's failure means and what moves the folder.
static void put_advice(Text* text, long code, bool launching) {
    if (g_advised_folder == nullptr) return;
    if (launching ? !is_blocked_by_policy_code(code) : !is_unwritable_folder_code(code)) return;
    put(text, launching ? " A policy blocks programs in '" : " The folder '");
    put_wide(text, g_advised_folder);
    put(text, launching ? "'" : "' cannot be written");
    if (g_move_hint == nullptr) {
        put(text, "; the executable was built to use that folder alone.");
        return;
    }
    put(text, launching ? "; move the folder to one the policy allows with " : "; move it to one that can be with ");
    put(text, g_move_hint);
    put(text, ".");
}

void report_system_error(const char* message, long code) {
    Text text = start_text();
    put_system_error(&text, message, code);
    put_advice(&text, code, strcmp(message, kMessageLaunch) == 0);
    put(&text, "\n");
    finish_report(kReportedErrorStatus, true, g_text);
}

void report_system_error_at(const char* message, long code, const wchar_t* path) {
    Text text = start_text();
    put_system_error(&text, message, code);
    put(&text, ": '");
    put_wide(&text, path);
    put(&text, "'");
    put_advice(&text, code, strcmp(message, kMessageLaunch) == 0);
    put(&text, "\n");
    finish_report(kReportedErrorStatus, true, g_text);
}

// The first folder on path's way that is a file, into found (false when
// none is): creating the folders below it failed for that reason alone.
static bool file_in_the_way(const wchar_t* path, wchar_t* found, size_t capacity) {
    for (size_t units = 0; path[units] != 0 && units + 1 < capacity; units++) {
        found[units] = path[units];
        if (path[units + 1] != '\\' || units < 2) continue;
        found[units + 1] = 0;
        DWORD attributes = GetFileAttributesW(found);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return true;
    }
    return false;
}

void report_open_failure(const wchar_t* path) {
    long code = (long)GetLastError();
    static wchar_t in_the_way[kPathUnits];
    Text text = start_text();
    put(&text, "Error, failed to open '");
    put_wide(&text, path);
    put(&text, "' for writing.");
    if (file_in_the_way(path, in_the_way, kPathUnits)) {
        put(&text, " The file '");
        put_wide(&text, in_the_way);
        put(&text, "' stands where a folder should be; remove or move it.\n");
        finish_report(kReportedErrorStatus, true, g_text);
    }
    put_advice(&text, code, false);
    put(&text, "\n");
    finish_report(kReportedErrorStatus, true, g_text);
}

void report_folder_too_long(unsigned long units, unsigned long most) {
    Text text = start_text();
    put(&text, "Error, the folder '");
    put_wide(&text, g_advised_folder != nullptr ? g_advised_folder : L"");
    put(&text, "' is too long for the program to start: its path would be ");
    put_signed(&text, (long)units);
    put(&text, " units, and Windows starts programs only from paths of at most ");
    put_signed(&text, (long)most);
    if (g_move_hint == nullptr) {
        put(&text, "; the executable was built to use that folder alone.\n");
    } else {
        put(&text, "; move it to a shorter one with ");
        put(&text, g_move_hint);
        put(&text, ".\n");
    }
    finish_report(kReportedErrorStatus, true, g_text);
}

void report_error_at(const char* message, const wchar_t* value) {
    Text text = start_text();
    put(&text, message);
    put(&text, ": '");
    put_wide(&text, value);
    put(&text, "'\n");
    finish_report(kReportedErrorStatus, true, g_text);
}

void report_expand_failure(const wchar_t* template_text) {
    Text text = start_text();
    put(&text, "Error, couldn't runtime expand spec '");
    put_wide(&text, template_text);
    put(&text, "'.\n");
    finish_report(kAbnormalEndStatus, true, g_text);
}

void report_note(const char* message, const wchar_t* value) {
    char line[1024];
    Text text = {line, sizeof line};
    line[0] = 0;
    put(&text, message);
    if (value != nullptr) {
        put(&text, ": '");
        put_wide(&text, value);
        put(&text, "'");
    }
    put(&text, "\n");
    fputs(line, stderr);
    fflush(stderr);
}
