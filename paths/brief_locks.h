// Riding out brief holds on files by other programs.
//
// On a real desktop an on-access scanner opens each newly written
// executable or DLL for a moment, and an indexer or backup tool does the
// same to anything. Meanwhile the file cannot be replaced, renamed or
// started: Windows answers with a sharing violation, a lock violation or
// "access denied". Operations that meet one of these try again after
// growing pauses, 10 ms doubling up to 500 ms, until about 3 seconds have
// passed for that operation (kBriefLockBudgetMs); then the caller reports the
// error as it would have without waiting. Nothing else is retried, and an
// operation that succeeds at once costs nothing more.
#pragma once

enum : unsigned long {
    kBriefLockFirstPauseMs = 10,
    kBriefLockLongestPauseMs = 500,
    kBriefLockBudgetMs = 3000,
};

// The pauses of one operation so far.
struct BriefLockWait {
    unsigned long waited_ms;
    unsigned long next_pause_ms;
};

// True for the errors another program's brief hold gives.
bool is_brief_lock_error(unsigned long code);

// For code, the error of the attempt that just failed: when it is one of a
// brief hold and the operation's time is not used up, pauses and returns
// true (try again); otherwise returns false at once (report code).
bool wait_out_brief_lock(BriefLockWait* wait, unsigned long code);
