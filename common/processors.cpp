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
