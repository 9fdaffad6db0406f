/*
 * Records a report's details in g_report and jumps back to the setjmp in CAPTURE_REPORT.
 */
#include "tests/common/report_capture.h"

jmp_buf g_report_jump;
CapturedReport g_report;

void capture_report_hook(int status, bool to_stderr, const char* text) {
    g_report.reported = true;
    g_report.status = status;
    g_report.to_stderr = to_stderr;
    g_report.text = text;
    // Done before the jump, since longjmp does not return here.
    set_report_hook(nullptr);
    longjmp(g_report_jump, 1);
}
