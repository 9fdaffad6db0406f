"""XXH64 (seed 0), as the launcher's records use it, for tests that build
records of earlier forms."""
import struct

P1, P2, P3, P4, P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0x85EBCA77C2B2AE63,
                      0x27D4EB2F165667C5)
MASK = (1 << 64) - 1


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & MASK


def _round(acc, lane):
    return (_rotl((acc + lane * P2) & MASK, 31) * P1) & MASK


def _merge(h, v):
    return ((h ^ _round(0, v)) * P1 + P4) & MASK


def xxh64(data):
    n, at = len(data), 0
    if n >= 32:
        v = [(P1 + P2) & MASK, P2, 0, (-P1) & MASK]
        while at + 32 <= n:
            lanes = struct.unpack_from("<4Q", data, at)
            v = [_round(a, lane) for a, lane in zip(v, lanes)]
            at += 32
        h = (_rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18)) & MASK
        for a in v:
            h = _merge(h, a)
    else:
        h = P5
    h = (h + n) & MASK
    while at + 8 <= n:
        h = ((_rotl(h ^ _round(0, struct.unpack_from("<Q", data, at)[0]), 27)) * P1 + P4) & MASK
        at += 8
    if at + 4 <= n:
        h = (_rotl(h ^ (struct.unpack_from("<I", data, at)[0] * P1 & MASK), 23) * P2 + P3) & MASK
        at += 4
    while at < n:
        h = (_rotl(h ^ (data[at] * P5 & MASK), 11) * P1) & MASK
        at += 1
    h ^= h >> 33
    h = h * P2 & MASK
    h ^= h >> 29
    h = h * P3 & MASK
    return h ^ (h >> 32)
