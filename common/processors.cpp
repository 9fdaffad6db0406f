#include "common/processors.h"

#include <windows.h>

size_t processors_available() {
    DWORD_PTR process = 0, system = 0;
    size_t count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        for (; process != 0; process &= process - 1) count++;
    } else {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        count = info.dwNumberOfProcessors;
    }
    return count < 1 ? 1 : count;
}

size_t threads_for(ThreadWork work) {
    size_t processors = processors_available();
    size_t most = 1;
    switch (work) {
    case kDecoding: most = kMostDecoders; break;
    case kWriting: return processors < 2 ? 0 : processors < kMostWriters ? processors : (size_t)kMostWriters;
    case kTakingAhead: return processors < 2 ? 1 : (size_t)kMostTakingAhead;
    case kChecking: most = kMostCheckers; break;
    case kListing: most = kMostListers; break;
    }
    return processors < most ? processors : most;
}
