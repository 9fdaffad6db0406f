// Report forms that carry Windows error codes or wide strings.
#include <windows.h>
#include <stdio.h>

#include "diagnostics/report.h"

// Room for a 4096-unit path even when every unit becomes two bytes in the
// ANSI code page, plus the message around it.
static char g_text[3 * kPathCapacityUnits + 512];

void report_system_error(const char* message, long code) {
    char* system_text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, (DWORD)code, 1033, (LPSTR)&system_text, 0, nullptr);
    // Without an English text for the code (a system without English message
    // texts, or an unknown code) the number in the brackets has to do.
    const char* shown = (length != 0 && system_text != nullptr) ? system_text : "no system text for this code";
    snprintf(g_text, sizeof g_text, "%s ([Error %ld] %s)\n", message, code, shown);
    if (system_text != nullptr) LocalFree(system_text);
    finish_report(kReportedErrorStatus, true, g_text);
}

void report_open_failure(const wunit* path) {
    snprintf(g_text, sizeof g_text, "Error, failed to open '%ls' for writing.\n", path);
    finish_report(kReportedErrorStatus, true, g_text);
}

void report_expand_failure(const wunit* template_text) {
    snprintf(g_text, sizeof g_text, "Error, couldn't runtime expand spec '%ls'.\n", template_text);
    finish_report(kAbnormalEndStatus, true, g_text);
}
