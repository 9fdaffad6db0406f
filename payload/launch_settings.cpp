#include "payload/launch_settings.h"

#include <string.h>

#include "payload/format.h"

const unsigned char kLaunchSettingsMagic[4] = {'Z', 'U', 'L', 'A'};

bool read_launch_settings(const unsigned char* data, size_t length, LaunchSettings* settings) {
    *settings = LaunchSettings{};
    if (data == nullptr || length < kLaunchSettingsHeadBytes || memcmp(data, kLaunchSettingsMagic, 4) != 0)
        return false;
    uint64_t arguments = read_little_endian(data + 4, 4), variables = read_little_endian(data + 8, 4);
    size_t at = kLaunchSettingsHeadBytes;
    for (uint64_t i = 0; i < arguments + variables; i++) {
        if (length - at < kLaunchTextHeadBytes) return false;
        uint64_t units = read_little_endian(data + at, 4);
        at += kLaunchTextHeadBytes;
        if (units > (length - at) / 2) return false;
        at += (size_t)units * 2;
    }
    if (at != length) return false;
    *settings = LaunchSettings{data, length, (uint32_t)arguments, (uint32_t)variables};
    return true;
}

bool next_launch_text(const LaunchSettings* settings, size_t* at, wunit* out, size_t capacity) {
    uint64_t units = read_little_endian(settings->data + *at, 4);
    if (units >= capacity) return false;
    const unsigned char* text = settings->data + *at + kLaunchTextHeadBytes;
    for (size_t i = 0; i < units; i++) out[i] = (wunit)read_little_endian(text + 2 * i, 2);
    out[units] = 0;
    *at += kLaunchTextHeadBytes + (size_t)units * 2;
    return true;
}
