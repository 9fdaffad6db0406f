// Reports: the one place where errors become output and an exit status.
// The bottom of the house: it uses nothing of the launcher's own.
//
// Every error is reported once, where it is detected, by one of these
// functions, and none of them returns: there is no recovery in the launcher.
#pragma once

enum : int {
    kReportedErrorStatus = 2,  // the status of every ordinary report
    kAbnormalEndStatus = 3,    // the status the C runtime's abort gives
    kCancelledStatus = 4,      // the user cancelled the unpacking pass
};

// The user cancelled: the message on standard error, status 4.
[[noreturn]] void report_cancelled();

// Plain form: the message and a newline on standard output, status 2.
[[noreturn]] void report_error(const char* message);

// Said after the decode report (kMessageDecode), on its line: what a user
// does about a damaged executable. The launcher sets it; the packer, whose
// reports name payload files too, does not. nullptr for none.
void set_damage_advice(const char* advice);

// A value that would not fit its fixed buffer (what names it), found before
// anything was written: one line on standard error, abnormal end.
[[noreturn]] void report_overflow(const char* what);

// Any other broken internal invariant: "Error, <message>." on standard error,
// abnormal end.
[[noreturn]] void report_fatal(const char* message);

#ifdef _WIN32
// With system error: "<message> ([Error <code>] <system text>)" on standard
// error, status 2. code comes from GetLastError right after the failed call.
[[noreturn]] void report_system_error(const char* message, long code);

// The same, naming the file it concerns: "message ([Error N] text): 'path'".
[[noreturn]] void report_system_error_at(const char* message, long code, const wchar_t* path);

// The folder of the advice (set_folder_advice) leaves the program no room:
// "Error, the folder '<folder>' is too long for the program to start: its
// path would be <units> units, and Windows starts programs only from paths
// of at most <most>; " and what moves the folder, on standard error, status
// 2. Said before anything is written.
[[noreturn]] void report_folder_too_long(unsigned long units, unsigned long most);

// "<message>: '<text>'" on standard error, status 2.
[[noreturn]] void report_error_at(const char* message, const wchar_t* text);

// "Error, failed to open '<path>' for writing." on standard error, status 2.
[[noreturn]] void report_open_failure(const wchar_t* path);

// "Error, couldn't runtime expand spec '<template>'." on standard error, then
// an abnormal end.
[[noreturn]] void report_expand_failure(const wchar_t* template_text);

// Not an error: "<message>: '<text>'" (or the message alone, without text)
// as one line on standard error, and the run goes on.
void report_note(const char* message, const wchar_t* text);

// What a failed start tells the user to do about it, appended to the
// reports where the system's code says it applies: where the folder for
// the application's files cannot be written (access denied, a read-only
// medium, a full disk or quota), and where a policy forbids starting
// programs there. folder is the target; move_hint says what moves it (a
// variable and a policy), or nullptr when nothing does.
void set_folder_advice(const wchar_t* folder, const char* move_hint);

// True for the codes that say the folder cannot be written, and for those
// that say a policy blocks programs in it.
bool is_unwritable_folder_code(long code);
bool is_blocked_by_policy_code(long code);
#endif

// Test seam. When a hook is set, a report hands it the exit status and the
// exact text it would write (to_stderr tells the stream) instead of writing
// and ending; the hook must not return (tests leave it with longjmp).
typedef void (*ReportHook)(int status, bool to_stderr, const char* text);
void set_report_hook(ReportHook hook);

// Work the process does once before any report ends it, whatever the report:
// the unpacking pass removes its partly written file this way. nullptr for
// none.
typedef void (*ReportCleanup)();
void set_report_cleanup(ReportCleanup cleanup);

// Called with every report's text after it was written and before the
// process ends (to_stderr tells the stream it went to): a launcher built to
// show failed starts uses it for a message box when that stream goes
// nowhere. nullptr for none.
typedef void (*ReportNotice)(int status, bool to_stderr, const char* text);
void set_report_notice(ReportNotice notice);

// Shared by the two halves of the report code.
[[noreturn]] void finish_report(int status, bool to_stderr, const char* text);
