/*
 * Judges a failed file operation's error code and paces its retries, keeping all state in the
 * caller's BriefLockWait.
 */
#include "paths/brief_locks.h"

#include <windows.h>

bool is_brief_lock_error(unsigned long code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

bool wait_out_brief_lock(BriefLockWait* wait, unsigned long code) {
    // The budget is checked before pausing, so the pauses can total 3130 ms: 2630 still allows
    // another 500.
    if (!is_brief_lock_error(code) || wait->waited_ms >= kBriefLockBudgetMs) return false;
    unsigned long pause = wait->next_pause_ms == 0 ? kBriefLockFirstPauseMs : wait->next_pause_ms;
    Sleep(pause);
    wait->waited_ms += pause;
    wait->next_pause_ms = pause * 2 < kBriefLockLongestPauseMs ? pause * 2 : kBriefLockLongestPauseMs;
    return true;
}
