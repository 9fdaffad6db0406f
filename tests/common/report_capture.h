// Runs code that may end in a report, catching the report instead of the
// process ending: the report hook leaves through longjmp.
#pragma once

#include <setjmp.h>

#include <string>

#include "diagnostics/report.h"

struct CapturedReport {
    bool reported = false;
    int status = 0;
    bool to_stderr = false;
    std::string text;
};

extern jmp_buf g_report_jump;
extern CapturedReport g_report;
void capture_report_hook(int status, bool to_stderr, const char* text);

// Usage: CapturedReport r = CAPTURE_REPORT(statement;);
// The statement must not own objects with destructors across the jump.
#define CAPTURE_REPORT(...)                          \
    ([&]() -> CapturedReport {                        \
        g_report = CapturedReport();                  \
        set_report_hook(capture_report_hook);         \
        if (setjmp(g_report_jump) == 0) { __VA_ARGS__ } \
        set_report_hook(nullptr);                     \
        return g_report;                              \
    }())
