// The decoding floor under Wine: the launcher's own zstd build decoding a
// payload's frame to nothing through a 131,072-byte buffer, as the launcher
// does, without entries or files. decode_floor PAYLOAD_FILE
#include <windows.h>
#include <stdio.h>
#include <zstd.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 1;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    LARGE_INTEGER length;
    GetFileSizeEx(file, &length);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const unsigned char* bytes = static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    static unsigned char out[131072];
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    ZSTD_inBuffer input = {bytes + 3, (size_t)length.QuadPart - 3 - 15, 0};
    unsigned long long total = 0;
    while (input.pos < input.size) {
        ZSTD_outBuffer output = {out, sizeof out, 0};
        if (ZSTD_isError(ZSTD_decompressStream(decoder, &output, &input))) return 2;
        total += output.pos;
    }
    printf("%llu\n", total);
    return 0;
}
