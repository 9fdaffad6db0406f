#include "tools/pack/io/output.h"
#include "tools/pack/io/files.h"
#include "tools/pack/io/messages.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#define getpid _getpid
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "diagnostics/report.h"

namespace fs = std::filesystem;

// Temporary files this run created and has not moved into place yet: the
// only names it ever removes.
static std::vector<fs::path> g_temporaries;

// Holds off the interrupt handler (below) while the list changes.
#ifdef _WIN32
static CRITICAL_SECTION g_temporaries_lock;
static bool g_lock_ready = false;
struct TemporariesGuard {
    TemporariesGuard() {
        if (!g_lock_ready) {
            InitializeCriticalSection(&g_temporaries_lock);
            g_lock_ready = true;
        }
        EnterCriticalSection(&g_temporaries_lock);
    }
    ~TemporariesGuard() { LeaveCriticalSection(&g_temporaries_lock); }
};
#else
struct TemporariesGuard {
    sigset_t saved;
    TemporariesGuard() {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGHUP);
        sigprocmask(SIG_BLOCK, &blocked, &saved);
    }
    ~TemporariesGuard() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
};
#endif

static void remove_temporaries() {
    TemporariesGuard guard;
    for (const fs::path& path : g_temporaries) {
        std::error_code ec;
        fs::remove(path, ec);  // one file, never a folder's contents
    }
    g_temporaries.clear();
}

[[noreturn]] void fail(const std::string& message) {
#ifdef _WIN32
    // Windows removes no file that is still open.
    _fcloseall();
#endif
    remove_temporaries();
    fprintf(stderr, "Error, %s\n", message.c_str());
    exit(1);
}

// Creates path only if nothing holds the name, for reading and writing.
static FILE* create_exclusive(const fs::path& path) {
#ifdef _WIN32
    int fd = _wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    return fd < 0 ? nullptr : _fdopen(fd, "w+b");
#else
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd < 0 ? nullptr : fdopen(fd, "w+b");
#endif
}

static const char kTemporaryMark[] = ".~vortel-pack-";

void fail_write(const fs::path& written) {
    int code = errno;
    std::string name = display(written);
    size_t mark = name.rfind(kTemporaryMark);
    std::string what = name;
    if (mark != std::string::npos && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
        what = name.substr(0, mark) + " (through its temporary file " + name + ")";
    fail("cannot write " + what + ": " + (code != 0 ? strerror(code) : "the system did not say why"));
}

FILE* create_temporary(const fs::path& beside, fs::path* created) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; attempt++) {
        fs::path name = beside;
        name += kTemporaryMark + std::to_string((unsigned long)getpid()) + "-" + std::to_string(counter++) + ".tmp";
        FILE* file = create_exclusive(name);
        if (file != nullptr) {
            TemporariesGuard guard;
            g_temporaries.push_back(name);
            *created = name;
            return file;
        }
        if (errno != EEXIST) fail("cannot create " + display(name) + ": " + strerror(errno));
    }
    fail("cannot create a temporary file beside " + display(beside));
}

// Takes a temporary off the list once it is moved into place or removed.
static void forget_temporary(const fs::path& temporary) {
    TemporariesGuard guard;
    g_temporaries.erase(std::remove(g_temporaries.begin(), g_temporaries.end(), temporary), g_temporaries.end());
}

static void move_into_place(const fs::path& temporary, const fs::path& final_path) {
#ifdef _WIN32
    // Windows refuses to rename over a read-only file (other systems look
    // at the folder only). A read-only output was refused without --force
    // before any work.
    DWORD attributes = GetFileAttributesW(final_path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(final_path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
#endif
    std::error_code ec;
    fs::rename(temporary, final_path, ec);
    if (ec) fail("cannot write " + display(final_path) + ": " + ec.message());
    forget_temporary(temporary);
}

static bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    uintmax_t size = fs::file_size(a, ec);
    if (ec || fs::file_size(b, ec) != size || ec) return false;
    FILE* fa = open_file(a, "rb");
    FILE* fb = open_file(b, "rb");
    bool same = fa != nullptr && fb != nullptr;
    static unsigned char ba[1 << 16], bb[1 << 16];
    while (same) {
        size_t na = fread(ba, 1, sizeof ba, fa), nb = fread(bb, 1, sizeof bb, fb);
        same = na == nb && memcmp(ba, bb, na) == 0;
        if (na == 0) break;
    }
    same = same && ferror(fa) == 0 && ferror(fb) == 0;
    if (fa != nullptr) fclose(fa);
    if (fb != nullptr) fclose(fb);
    return same;
}

void commit_temporary(const fs::path& temporary, const fs::path& final_path, CommitMode mode) {
    // An output that comes out the same keeps its time, so that what a
    // build system made from it is not made again.
    if (mode == kKeepIdentical && same_bytes(temporary, final_path)) {
        discard_temporary(temporary);
        return;
    }
    move_into_place(temporary, final_path);
}

void write_text_file(const fs::path& path, const std::string& text, CommitMode mode) {
    fs::path temporary;
    FILE* out = create_temporary(path, &temporary);
    bool ok = fwrite(text.data(), 1, text.size(), out) == text.size();
    if (fclose(out) != 0 || !ok) fail_write(temporary);
    commit_temporary(temporary, path, mode);
}

FileToMeet file_to_meet(const fs::path& path) {
    FileToMeet b;
    b.path = path;
    if (path.empty()) return b;
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA found;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &found)) return b;
    b.link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    b.size = ((uint64_t)found.nFileSizeHigh << 32) | found.nFileSizeLow;
    b.mtime = (int64_t)(((uint64_t)found.ftLastWriteTime.dwHighDateTime << 32) | found.ftLastWriteTime.dwLowDateTime);
#endif
    b.present = true;
    return b;
}

bool meets_file(const fs::path& a, bool plain, uint64_t size, int64_t mtime, const FileToMeet& b) {
    if (!b.present) return false;
#ifdef _WIN32
    // The library opens both files to compare them, and opening costs per
    // file on Windows: files of another size or last write are other files.
    // A link is compared by what it leads to.
    if (plain && !b.link && (size != b.size || mtime != b.mtime)) return false;
#else
    (void)plain, (void)size, (void)mtime;
#endif
    std::error_code ec;
    return fs::equivalent(a, b.path, ec);
}

bool one_existing_file(const fs::path& a, const fs::path& b) {
    FileToMeet first = file_to_meet(a);
    return first.present && meets_file(a, !first.link, first.size, first.mtime, file_to_meet(b));
}

bool own_temporary_lies_in(const fs::path& folder) {
    for (const fs::path& temporary : g_temporaries) {
        if (path_lies_in(temporary, folder)) return true;
    }
    return false;
}

bool is_own_temporary(const fs::path& path) {
    for (const fs::path& temporary : g_temporaries) {
        if (one_existing_file(path, temporary)) return true;
    }
    return false;
}

void discard_temporary(const fs::path& temporary) {
    std::error_code ec;
    fs::remove(temporary, ec);
    forget_temporary(temporary);
}

bool is_temporary_name(const fs::path& path) {
    std::string name = display(path.filename());
    size_t mark = name.rfind(".~vortel-pack-");
    if (mark == std::string::npos || name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
    std::string numbers = name.substr(mark + 14, name.size() - 4 - (mark + 14));
    size_t dash = numbers.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == numbers.size()) return false;
    for (size_t i = 0; i < numbers.size(); i++) {
        if (i != dash && (numbers[i] < '0' || numbers[i] > '9')) return false;
    }
    return true;
}

// The launcher's own reports of a damaged payload, as every other error of
// the packer: on standard error, after this run's temporaries are gone,
// with the report's status (2).
[[noreturn]] static void packer_report(int status, bool, const char* text) {
#ifdef _WIN32
    _fcloseall();
#endif
    remove_temporaries();
    fputs(text, stderr);
    // With --json the failure is a result too: one object on standard
    // output, after whatever was printed before it.
    if (json_output()) {
        std::string report = text;
        while (!report.empty() && (report.back() == '\n' || report.back() == '\r')) report.pop_back();
        printf("{\"ok\": false, \"error\": %s}\n", json_string(report).c_str());
    }
    fflush(stdout);
    exit(status);
}

// Ctrl+C, or a termination request, ends the run as a failure does: this
// run's temporary files go, and every output keeps its previous content.
#ifdef _WIN32
static BOOL WINAPI stop_on_console_event(DWORD) {
    TemporariesGuard guard;
    _fcloseall();
    for (const fs::path& path : g_temporaries) DeleteFileW(path.c_str());
    ExitProcess(130);
}
#else
static void stop_on_signal(int signal_number) {
    // unlink is safe in a signal handler; the list is only read.
    for (const fs::path& path : g_temporaries) unlink(path.c_str());
    _exit(128 + signal_number);
}
#endif

void install_output_cleanup() {
    set_report_hook(packer_report);
#ifdef _WIN32
    SetConsoleCtrlHandler(stop_on_console_event, TRUE);
#else
    struct sigaction action = {};
    action.sa_handler = stop_on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
#endif
}
