// Report forms that need no operating system beyond the C runtime.
#include "diagnostics/report.h"

#include "diagnostics/messages.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

static ReportHook g_report_hook = nullptr;

static ReportCleanup g_report_cleanup = nullptr;

static ReportNotice g_report_notice = nullptr;

void set_report_notice(ReportNotice notice) { g_report_notice = notice; }

void set_report_hook(ReportHook hook) { g_report_hook = hook; }

void set_report_cleanup(ReportCleanup cleanup) { g_report_cleanup = cleanup; }

void finish_report(int status, bool to_stderr, const char* text) {
    if (g_report_cleanup != nullptr) {
        ReportCleanup cleanup = g_report_cleanup;
        g_report_cleanup = nullptr;
        cleanup();
    }
    if (g_report_hook != nullptr) g_report_hook(status, to_stderr, text);
    fputs(text, to_stderr ? stderr : stdout);
    if (g_report_notice != nullptr) {
        fflush(to_stderr ? stderr : stdout);
        g_report_notice(status, to_stderr, text);
    }
    if (status == kAbnormalEndStatus) {
        // An abnormal end skips the runtime's clean-up like abort does, but
        // without abort itself: in a GUI-subsystem program the C runtime's
        // abort shows an "abnormal program termination" message box, and the
        // launcher must never open a window. Status 3 is what abort gives.
        fflush(stdout);
        fflush(stderr);
        _exit(kAbnormalEndStatus);
    }
    exit(status);
}

static const char* g_damage_advice = nullptr;

void set_damage_advice(const char* advice) { g_damage_advice = advice; }

void report_error(const char* message) {
    static char text[1024];
    if (g_damage_advice != nullptr && strcmp(message, kMessageDecode) == 0)
        snprintf(text, sizeof text, "%s %s\n", message, g_damage_advice);
    else
        snprintf(text, sizeof text, "%s\n", message);
    finish_report(kReportedErrorStatus, false, text);
}

void report_overflow(const char* what) {
    static char text[512];
    snprintf(text, sizeof text, "Error, %s does not fit its buffer.\n", what);
    finish_report(kAbnormalEndStatus, true, text);
}

void report_fatal(const char* message) {
    static char text[512];
    snprintf(text, sizeof text, "Error, %s.\n", message);
    finish_report(kAbnormalEndStatus, true, text);
}

void report_cancelled() {
    static char text[128];
    snprintf(text, sizeof text, "%s\n", kMessageCancelled);
    finish_report(kCancelledStatus, true, text);
}
