#include "paths/environment.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "diagnostics/messages.h"
#include "diagnostics/report.h"

const char kEnvParent[] = "VORTEL_ONEFILE_PARENT";
const char kEnvStart[] = "VORTEL_ONEFILE_START";
const char kEnvDirectory[] = "VORTEL_ONEFILE_DIRECTORY";
const char kEnvOriginalArgv0[] = "VORTEL_ORIGINAL_ARGV0";
const char kEnvMaintain[] = "VORTEL_ONEFILE_MAINTAIN";
const char kEnvTestBoot[] = "VORTEL_ONEFILE_TEST_BOOT";

static void widen_name(wunit* wide, const char* name) {
    // Emptied first, because the name is appended to what the buffer already holds.
    wide[0] = 0;
    wide_append_ascii(wide, kEnvNameCapacityUnits, name, "an environment variable name");
}

wunit* env_get(const char* name) {
    wunit wide_name[kEnvNameCapacityUnits];
    widen_name(wide_name, name);
    static wunit value[kEnvValueCapacityUnits];
    // 0 is both "unset" and "set to nothing"; a result at or above the
    // buffer size is the size a longer value would need.
    DWORD length = GetEnvironmentVariableW(wide_name, value, kEnvValueCapacityUnits);
    if (length == 0 || length >= kEnvValueCapacityUnits) return nullptr;
    // length leaves out the ending 0, hence the extra unit. The caller owns this copy; the static
    // buffer is overwritten by the next call.
    wunit* copy = static_cast<wunit*>(malloc((length + 1) * sizeof(wunit)));
    if (copy == nullptr) report_error(kMessageNoMemory);
    memcpy(copy, value, (length + 1) * sizeof(wunit));
    return copy;
}

bool own_module_path(wunit* out, size_t capacity_units) {
    DWORD length = GetModuleFileNameW(nullptr, out, (DWORD)capacity_units);
    // A path that was cut short gives length equal to capacity_units, so equality fails too.
    return length != 0 && length < capacity_units;
}

void env_set(const char* name, const wunit* value) {
    wunit wide_name[kEnvNameCapacityUnits];
    widen_name(wide_name, name);
    // A null value removes the variable.
    SetEnvironmentVariableW(wide_name, value);
}
