#include "payload/checksum.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

// CRC-32 by folding with carry-less multiplication (PCLMULQDQ), for the
// bulk of a buffer: about two and a half times zlib's speed, which matters
// when every file of a large application is checked at start. Four 128-bit
// lanes are folded forward over 64-byte blocks, then into one lane; that
// lane has the same remainder as everything folded into it, so the
// table-driven CRC of its 16 bytes, from an all-ones state, finishes the job.
// The constants are x^(512+32), x^(512-32), x^(128+32), x^(128-32) modulo
// the CRC-32 polynomial, bit-reflected.
__attribute__((target("pclmul,sse4.1"))) static inline __m128i fold_lane(__m128i lane, __m128i constants,
                                                                          __m128i next) {
    __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
    __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse4.1"))) static uint32_t crc32_by_folding(uint32_t crc, const unsigned char* p,
                                                                          size_t length, size_t* used) {
    const __m128i by_four_lanes = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i by_one_lane = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    auto load = [p](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
    __m128i lane0 = _mm_xor_si128(load(0), _mm_cvtsi32_si128((int)~crc));
    __m128i lane1 = load(16), lane2 = load(32), lane3 = load(48);
    size_t at = 64;
    for (; length - at >= 64; at += 64) {
        lane0 = fold_lane(lane0, by_four_lanes, load(at));
        lane1 = fold_lane(lane1, by_four_lanes, load(at + 16));
        lane2 = fold_lane(lane2, by_four_lanes, load(at + 32));
        lane3 = fold_lane(lane3, by_four_lanes, load(at + 48));
    }
    __m128i lane = fold_lane(lane0, by_one_lane, lane1);
    lane = fold_lane(lane, by_one_lane, lane2);
    lane = fold_lane(lane, by_one_lane, lane3);
    for (; length - at >= 16; at += 16) lane = fold_lane(lane, by_one_lane, load(at));
    unsigned char last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), lane);
    *used = at;
    return (uint32_t)crc32(0xffffffffu, last, sizeof last);
}

// CPUID leaf 1: ECX bit 1 is PCLMULQDQ, bit 19 SSE4.1. Asked once; threads
// that ask at the same moment all store the same answer. (A function-local
// static would bring the C++ runtime's guarded initialisation, and with it
// about 100 KB, into the launcher.)
static int g_can_fold = -1;

static bool can_fold() {
    int known = __atomic_load_n(&g_can_fold, __ATOMIC_RELAXED);
    if (known < 0) {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        known = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 1)) != 0 && (ecx & (1u << 19)) != 0;
        __atomic_store_n(&g_can_fold, known, __ATOMIC_RELAXED);
    }
    return known != 0;
}
#endif

uint32_t crc32_update(uint32_t crc, const void* data, uint64_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
    if (length >= 64 && can_fold()) {
        size_t used = 0;
        crc = crc32_by_folding(crc, bytes, (size_t)length, &used);
        bytes += used;
        length -= used;
    }
#endif
    // zlib counts in uInt; files of 4 GiB and more go through in slices.
    const uint64_t kSlice = 1u << 30;
    while (length > 0) {
        uInt n = (uInt)(length < kSlice ? length : kSlice);
        crc = (uint32_t)crc32(crc, bytes, n);
        bytes += n;
        length -= n;
    }
    return crc;
}

uint32_t crc32_of(const void* data, uint64_t length) { return crc32_update(0, data, length); }

uint32_t checksum_from_crc(uint32_t crc) { return crc == 0 ? 1 : crc; }

bool data_matches_checksum(uint32_t crc, uint32_t stored) {
    return checksum_from_crc(crc) == stored || (stored == 0 && crc == 0);
}

uint32_t entry_checksum(const void* data, uint64_t length) {
    return checksum_from_crc(crc32_of(data, length));
}
