#include "launcher/supervise.h"

// Initialised statically, so the handler can take it whenever it runs.
static SRWLOCK g_child_lock = SRWLOCK_INIT;
static HANDLE g_child = nullptr;
// Set once a child was published and never cleared: from then on the
// launcher's status is the child's, including during the launcher's end.
static bool g_child_started = false;

bool install_console_control_handler() { return SetConsoleCtrlHandler(console_control_handler, TRUE) != 0; }

void publish_child(HANDLE process) {
    AcquireSRWLockExclusive(&g_child_lock);
    g_child = process;
    g_child_started = true;
    ReleaseSRWLockExclusive(&g_child_lock);
}

void withdraw_child() {
    // Blocks while a handler holds the lock: at most the grace period.
    AcquireSRWLockExclusive(&g_child_lock);
    g_child = nullptr;
    ReleaseSRWLockExclusive(&g_child_lock);
}

BOOL WINAPI console_control_handler(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
        // The console delivers the key to every process attached to it, the
        // child included. An interactive child (a REPL, a prompt) handles it
        // and carries on, one that does not ends with its own status: either
        // way the launcher keeps waiting and ends with that status. Before a
        // child exists the default handling ends the launcher.
        AcquireSRWLockShared(&g_child_lock);
        bool started = g_child_started;
        ReleaseSRWLockShared(&g_child_lock);
        return started ? TRUE : FALSE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        AcquireSRWLockExclusive(&g_child_lock);
        if (g_child != nullptr && WaitForSingleObject(g_child, kChildGraceMilliseconds) == WAIT_TIMEOUT)
            TerminateProcess(g_child, 0);
        ReleaseSRWLockExclusive(&g_child_lock);
        break;
    default:
        break;
    }
    return FALSE;
}
