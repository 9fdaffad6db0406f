#include "folder/trust.h"

#include <windows.h>
#include <stdlib.h>

#include "paths/environment.h"

bool write_is_racy(uint64_t write_time, uint64_t observed) {
    // A write exactly 20000000 ticks before observed is not racy, one 19999999 before is; a write
    // time later than observed is racy too.
    return write_time + kRacyWindow > observed;
}

bool listing_matches(const EntryInfo* entry, const ListedFile* shown) {
    return entry->listed && shown->present && shown->size == entry->size && shown->write_time == entry->write_time &&
           shown->file_index == entry->file_index && shown->volume == entry->volume;
}

bool trusted_unread(const EntryInfo* entry, const ListedFile* shown, uint64_t observed) {
    return listing_matches(entry, shown) && !write_is_racy(entry->write_time, observed);
}

static uint64_t two_halves(DWORD high, DWORD low) {
    // The cast must come before the shift: shifting a 32-bit DWORD by 32 is undefined.
    return ((uint64_t)high << 32) | low;
}

bool open_file_trusted(void* file, const EntryInfo* entry, uint64_t observed) {
    // Both tests need only the record, so a refusal here costs no file query.
    if (!entry->listed || write_is_racy(entry->write_time, observed)) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return false;
    ListedFile shown = {true, two_halves(info.nFileSizeHigh, info.nFileSizeLow),
                        two_halves(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime),
                        two_halves(info.nFileIndexHigh, info.nFileIndexLow), info.dwVolumeSerialNumber};
    return trusted_unread(entry, &shown, observed);
}

void grant_listing_trust(EntryInfo* entry, const ListedFile* shown) {
    entry->durable = entry->durable && listing_matches(entry, shown);
    entry->write_time = shown->write_time;
    entry->file_index = shown->file_index;
    entry->volume = shown->volume;
    entry->listed = shown->present && shown->size == entry->size;
}

void withdraw_listing_trust(EntryInfo* entry) {
    entry->listed = false;
    entry->durable = false;
}

// SystemTimeOfDayInformation's layout (ntdll), of which the boot time is
// read.
struct TimeOfDay {
    LARGE_INTEGER boot_time;
    LARGE_INTEGER current_time;
    LARGE_INTEGER time_zone_bias;
    ULONG time_zone_id;
    ULONG reserved;
    ULONGLONG boot_time_bias;
    ULONGLONG sleep_time_bias;
};
typedef LONG(WINAPI* QuerySystemInformation)(ULONG, void*, ULONG, ULONG*);
enum : ULONG { kSystemTimeOfDayInformation = 3 };

uint64_t current_boot() {
    static uint64_t boot = 0;
    if (boot != 0) return boot;
    TimeOfDay time_of_day = {};
    QuerySystemInformation query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    ULONG returned = 0;
    // Without it every boot is another: nothing not durable is trusted
    // across two starts' reads of it.
    uint64_t started = query != nullptr && query(kSystemTimeOfDayInformation, &time_of_day, sizeof time_of_day,
                                                 &returned) == 0
                           ? (uint64_t)time_of_day.boot_time.QuadPart
                           : GetTickCount64() ^ ((uint64_t)GetCurrentProcessId() << 40);
    // The test value moves every boot alike (a fixed one keeps two boots
    // apart), its hash FNV-1a.
    uint64_t moved = 0;
    wunit* test = env_get(kEnvTestBoot);
    if (test != nullptr) {
        moved = 14695981039346656037ull;
        for (const wunit* unit = test; *unit != 0; unit++) moved = (moved ^ *unit) * 1099511628211ull;
    }
    free(test);
    boot = started ^ moved;
    if (boot == 0) boot = 1;
    return boot;
}

void trust_listings_of_boot(EntryList* entries, uint64_t boot) {
    if (boot == current_boot()) return;
    for (size_t i = 0; i < entries->count; i++) {
        if (!entries->entries[i].durable) withdraw_listing_trust(&entries->entries[i]);
    }
}
