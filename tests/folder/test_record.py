#!/usr/bin/env python3
"""The record of a verified pass, under Wine through unpack_probe in its
"prepare" mode, which says whether the payload had to be decoded.

A start whose record matches decodes and writes nothing; every way the
record or the folder can be wrong leads back to the full pass and a repaired
folder with a fresh record."""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from payloads import DECODE_ERROR, entries_payload  # noqa: E402

PROBE, HOLD = sys.argv[1], sys.argv[2]
RECORD = "~vortel-onefile.record"

FILES = [
    ("app.exe", b"MZ" + bytes(range(256)) * 300),
    ("lib\\a.dll", b"library a" * 5000),
    ("lib/b.dll", b"library b"),
    ("empty.txt", b""),
]
OTHER = [("app.exe", b"MZ other"), ("lib\\a.dll", b"other library")]


class Record(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="vortel-record-")
        self.target = os.path.join(self.base, "target")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.target, *name.replace("/", "\\").split("\\"))

    def prepare(self, entries=FILES, payload=None):
        """(status, decoded or None, output, errors)."""
        payload_file = os.path.join(self.base, "p.payload")
        with open(payload_file, "wb") as f:
            f.write(payload if payload is not None else entries_payload(entries))
        status, out, err = harness.run(PROBE, harness.winpath(payload_file), harness.winpath(self.target), "prepare")
        decoded = {b"decoded yes": True, b"decoded no": False}.get(out.split(b"\n")[0])
        return status, decoded, out, err

    def assert_folder_holds(self, entries):
        for name, data in entries:
            with open(self.path(name), "rb") as f:
                self.assertEqual(f.read(), data, name)

    def times(self):
        return {os.path.join(d, n): os.stat(os.path.join(d, n)).st_mtime_ns
                for d, _, files in os.walk(self.target) for n in files}

    def test_matching_record_decodes_and_writes_nothing(self):
        status, decoded, out, err = self.prepare()
        self.assertEqual((status, decoded, err), (0, True, b""))
        self.assertTrue(os.path.exists(os.path.join(self.target, RECORD)))
        before = self.times()
        time.sleep(0.05)
        status, decoded, warm_out, err = self.prepare()
        self.assertEqual((status, decoded, err), (0, False, b""))
        self.assertEqual(warm_out.split(b"\n")[1], out.split(b"\n")[1])  # the same child
        self.assertEqual(self.times(), before)

    def test_other_and_damaged_payloads_over_a_recorded_folder(self):
        self.assertEqual(self.prepare()[:2], (0, True))
        status, decoded, _, _ = self.prepare(OTHER)
        self.assertEqual((status, decoded), (0, True))
        self.assert_folder_holds(OTHER)
        self.assertEqual(self.prepare(OTHER)[:2], (0, False))
        # One bit changed in the payload: its hash is no longer recorded, so
        # the damage is decoded and reported.
        good = entries_payload(OTHER)
        damaged = bytearray(good)
        damaged[len(good) // 2] ^= 0x10
        status, _, out, err = self.prepare(payload=bytes(damaged))
        self.assertEqual((status, out, err), (2, DECODE_ERROR, b""))

    def test_every_wrong_record_leads_to_the_full_pass_and_a_repair(self):
        def damage_record():
            with open(os.path.join(self.target, RECORD), "r+b") as f:
                f.seek(20)
                byte = f.read(1)
                f.seek(20)
                f.write(bytes([byte[0] ^ 1]))

        def foreign_record():
            other = os.path.join(self.base, "other")
            shutil.copytree(self.target, other)
            self.target, saved = other, self.target
            self.prepare(OTHER)
            self.target = saved
            shutil.copy(os.path.join(other, RECORD), os.path.join(self.target, RECORD))

        def write(name, data):
            return lambda: open(self.path(name), "wb").write(data)

        cases = [
            ("missing", lambda: os.remove(os.path.join(self.target, RECORD))),
            ("damaged", damage_record),
            ("cut short", lambda: os.truncate(os.path.join(self.target, RECORD), 30)),
            ("from another payload", foreign_record),
            ("file changed, same size", write("lib\\a.dll", b"LIBRARY A" * 5000)),
            ("file removed", lambda: os.remove(self.path("lib\\b.dll"))),
            ("file shorter", write("lib\\a.dll", b"library a")),
            ("file longer", write("lib\\b.dll", b"library b and more")),
            ("empty file filled", write("empty.txt", b"x")),
            ("child replaced", write("app.exe", b"MZ" + bytes(range(256)) * 299 + bytes(256))),
        ]
        for label, spoil in cases:
            with self.subTest(label):
                shutil.rmtree(self.target, ignore_errors=True)
                self.assertEqual(self.prepare()[:2], (0, True))
                spoil()
                status, decoded, _, err = self.prepare()
                self.assertEqual((status, decoded, err), (0, True, b""))
                self.assert_folder_holds(FILES)
                self.assertEqual(self.prepare()[:2], (0, False))

    def test_upgrade_from_a_folder_without_record(self):
        self.assertEqual(self.prepare()[:2], (0, True))
        os.remove(os.path.join(self.target, RECORD))
        before = self.times()
        time.sleep(0.05)
        self.assertEqual(self.prepare()[:2], (0, True))
        after = self.times()
        # Only the empty file (which never has a usable checksum in the full
        # pass) and the new record were written.
        changed = {p for p in after if before.get(p) != after[p]}
        self.assertEqual(changed, {self.path("empty.txt"), os.path.join(self.target, RECORD)})


class OverlappedPass(unittest.TestCase):
    """The full pass decodes on one thread ahead of the writing one; what it
    reports is still the first failure in entry order."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="vortel-ahead-")
        self.target = os.path.join(self.base, "target")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def run_probe(self, payload):
        payload_file = os.path.join(self.base, "p.payload")
        with open(payload_file, "wb") as f:
            f.write(payload)
        return harness.run(PROBE, harness.winpath(payload_file), harness.winpath(self.target), "prepare")

    def test_first_failure_in_entry_order_is_reported(self):
        big = os.urandom(6 << 20)  # several of the decoding thread's buffers
        entries = [("app.exe", b"MZ"), ("held.dll", b"new content"), ("big.bin", big), ("last.txt", b"last")]
        whole = entries_payload(entries)
        cut = whole[:len(whole) - 15 - 1000]  # the frame ends inside big.bin
        # Alone, the cut frame is a decode error after the earlier files.
        status, out, err = self.run_probe(cut)
        self.assertEqual((status, out, err), (2, DECODE_ERROR, b""))
        with open(os.path.join(self.target, "held.dll"), "rb") as f:
            self.assertEqual(f.read(), b"new content")
        self.assertFalse(os.path.exists(os.path.join(self.target, "big.bin")))
        # With held.dll in use, its failure comes first in entry order, even
        # though the decoding thread reaches the cut before the writer is there.
        held = os.path.join(self.target, "held.dll")
        with open(held, "wb") as f:
            f.write(b"in use")
        holder = harness.start(HOLD, harness.winpath(held))
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held")
            status, out, err = self.run_probe(cut)
        finally:
            holder.communicate(timeout=60)
        self.assertEqual((status, out), (2, b""))
        self.assertEqual(err, b"Error, failed to open '" + harness.winpath(held).encode() + b"' for writing.\n")
        # And the whole payload goes through with every byte in place.
        status, out, err = self.run_probe(whole)
        self.assertEqual((status, err), (0, b""))
        with open(os.path.join(self.target, "big.bin"), "rb") as f:
            self.assertEqual(f.read(), big)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
