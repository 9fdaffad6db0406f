#!/usr/bin/env python3
"""The record of a verified pass, under Wine through unpack_probe in its
"prepare" mode, which says whether the payload had to be decoded.

A start whose record matches decodes and writes nothing; every way the
record or the folder can be wrong leads back to the full pass and a repaired
folder with a fresh record. Files as recorded are trusted from the folders'
listings without being read; any change to a file's size, last write or
identity, or a write too close to the record's time, has it read."""
import os
import shutil
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from payloads import DECODE_ERROR, entries_payload, indexed_entries_payload  # noqa: E402
from xxh64 import xxh64  # noqa: E402

PROBE, HOLD = sys.argv[1], sys.argv[2]
RECORD = "~vortel-onefile.record"

FILES = [
    ("app.exe", b"MZ" + bytes(range(256)) * 300),
    ("lib\\a.dll", b"library a" * 5000),
    ("lib/b.dll", b"library b"),
    ("empty.txt", b""),
]
OTHER = [("app.exe", b"MZ other"), ("lib\\a.dll", b"other library")]
# A last write long before any record of these tests.
OLD = 1600000000 * 10**9


def parse_record(data):
    """(magic, [entries as dicts], pending count) of a record of the current
    or the earlier form; the trailer is checked."""
    assert struct.unpack_from("<Q", data, len(data) - 8)[0] == xxh64(data[:-8])
    magic, at = data[:8], 16
    facts = magic in (b"VOFREC04", b"VOFREC05", b"VOFREC06")
    if facts:
        at += 8
    if magic == b"VOFREC06":  # the boot
        at += 8
    units = struct.unpack_from("<H", data, at)[0]
    at += 2 + 2 * units
    lists = []
    for _ in range(2):
        count = struct.unpack_from("<Q", data, at)[0]
        at += 8
        found = []
        for _ in range(count):
            units = struct.unpack_from("<H", data, at)[0]
            name = data[at + 2:at + 2 + 2 * units].decode("utf-16-le")
            at += 2 + 2 * units
            size, checksum, flags = struct.unpack_from("<QIB", data, at)
            found.append({"name": name, "size": size, "checksum": checksum, "flags": flags})
            at += 13
            if facts:
                at += 20
        lists.append(found)
    if magic in (b"VOFREC05", b"VOFREC06"):  # the empty folders
        count = struct.unpack_from("<Q", data, at)[0]
        at += 8
        for _ in range(count):
            at += 2 + 2 * struct.unpack_from("<H", data, at)[0]
    assert at == len(data) - 8
    return magic, lists[0], len(lists[1])


def record_of_earlier_form(data):
    """The same record as a launcher before listings wrote it ("VOFREC03")."""
    at = 32
    units = struct.unpack_from("<H", data, at)[0]
    out = bytearray(b"VOFREC03" + data[8:16] + data[at:at + 2 + 2 * units])
    at += 2 + 2 * units
    for _ in range(2):
        count = struct.unpack_from("<Q", data, at)[0]
        out += data[at:at + 8]
        at += 8
        for _ in range(count):
            units = struct.unpack_from("<H", data, at)[0]
            out += data[at:at + 2 + 2 * units + 12] + bytes([data[at + 2 + 2 * units + 12] & 1])
            at += 2 + 2 * units + 13 + 20
    return bytes(out + struct.pack("<Q", xxh64(bytes(out))))


class Record(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="vortel-record-")
        self.target = os.path.join(self.base, "target")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.target, *name.replace("/", "\\").split("\\"))

    def prepare(self, entries=FILES, payload=None, mode="prepare", env=None):
        """(status, decoded or None, output, errors)."""
        payload_file = os.path.join(self.base, "p.payload")
        with open(payload_file, "wb") as f:
            f.write(payload if payload is not None else entries_payload(entries))
        status, out, err = harness.run(PROBE, harness.winpath(payload_file), harness.winpath(self.target), mode,
                                       env=env)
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

    def test_an_update_decodes_no_frame_of_a_file_it_takes(self):
        # v2's update into a folder of its own takes big.bin from v1's
        # folder beside it: of its frames, the one holding big.bin's data is
        # never decoded.
        import random
        big = random.Random(6).randbytes(300000)
        v1 = indexed_entries_payload([("app.exe", b"MZ v1"), ("big.bin", big), ("notes.txt", b"v1")])
        v2 = indexed_entries_payload([("app.exe", b"MZ v2"), ("big.bin", big), ("notes.txt", b"v2")])
        apps = os.path.join(self.base, "apps")
        template = harness.winpath(apps) + "\\{PAYLOAD_ID}"
        payload_file = os.path.join(self.base, "update.payload")

        def update(payload, folder):
            with open(payload_file, "wb") as f:
                f.write(payload)
            status, out, err = harness.run(PROBE, harness.winpath(payload_file),
                                           harness.winpath(os.path.join(apps, folder)), "update", template)
            self.assertEqual((status, err), (0, b""), out)
            return int(out.split(b"frames decoded ")[1].split()[0])

        self.assertEqual(update(v1, "0000000000000001"), 3)
        old = 1600000000 * 10**9
        for name in ("app.exe", "big.bin", "notes.txt"):
            os.utime(os.path.join(apps, "0000000000000001", name), ns=(old, old))
        update(v1, "0000000000000001")  # its times recorded
        self.assertEqual(update(v2, "0000000000000002"), 2)
        with open(os.path.join(apps, "0000000000000002", "big.bin"), "rb") as f:
            self.assertEqual(f.read(), big)
        self.assertFalse(os.path.exists(os.path.join(apps, "0000000000000001", "big.bin")))

    def test_an_index_that_lies_is_refused_by_every_start(self):
        # The golden payloads whose index lies about frames that decode in
        # order: a start into an empty folder and one over the folder of the
        # same application (data.bin already right, so that its frame would
        # be passed over) both refuse them, and nothing the payload does not
        # list ("evil.dll", hidden in pad.txt's data) is ever written.
        golden = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "payload")
        with open(os.path.join(golden, "good", "indexed-own-frame.payload"), "rb") as f:
            good = f.read()
        bad = os.path.join(golden, "bad")
        names = sorted(n for n in os.listdir(bad) if n.startswith("index-") and n.endswith(".payload"))
        self.assertGreaterEqual(len(names), 6)
        for name in names:
            with open(os.path.join(bad, name), "rb") as f:
                lying = f.read()
            for start in ("into an empty folder", "over the application's folder"):
                with self.subTest(payload=name, start=start):
                    shutil.rmtree(self.target, ignore_errors=True)
                    if start != "into an empty folder":
                        self.assertEqual(self.prepare(payload=good)[:2], (0, True))
                    status, _, out, err = self.prepare(payload=lying)
                    self.assertEqual((status, out, err), (2, DECODE_ERROR, b""))
                    self.assertFalse(os.path.exists(self.path("evil.dll")))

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

    def record(self):
        with open(os.path.join(self.target, RECORD), "rb") as f:
            return f.read()

    def settle(self):
        """A prepared folder whose files all lie well before the record's
        time: from now on each is trusted from the listing alone."""
        shutil.rmtree(self.target, ignore_errors=True)
        self.assertEqual(self.prepare()[:2], (0, True))
        for name, _ in FILES:
            os.utime(self.path(name), ns=(OLD, OLD))
        # New times: each file is read once and recorded anew.
        before = self.record()
        self.assertEqual(self.prepare()[:2], (0, False))
        self.assertNotEqual(self.record(), before)
        magic, entries, _ = parse_record(self.record())
        self.assertEqual((magic, [e["flags"] for e in entries]), (b"VOFREC06", [1 | 2 | 4] * len(FILES)))

    def test_files_as_recorded_are_trusted_unread(self):
        self.settle()
        record = self.record()
        # Nobody can open these two, so a start that read them would fail
        # its check and then its pass.
        holders = [harness.Holder(HOLD, self.path(name), alone=True) for name in ("app.exe", "lib\\a.dll")]
        try:
            status, decoded, _, err = self.prepare()
        finally:
            for holder in holders:
                holder.release()
        self.assertEqual((status, decoded, err), (0, False, b""))
        self.assertEqual(self.record(), record)
        # The content check reads them.
        holder = harness.Holder(HOLD, self.path("lib\\a.dll"), alone=True)
        try:
            status, _, _, err = self.prepare(mode="content")
        finally:
            holder.release()
        self.assertEqual(status, 2)
        self.assertIn(b"for writing", err)

    def test_each_way_a_file_changes_is_found(self):
        changed = b"LIBRARY A" * 5000

        def write_keeping_time(name, data):
            # Written in place (same file), its last write put back.
            def spoil():
                with open(self.path(name), "r+b") as f:
                    f.write(data)
                os.utime(self.path(name), ns=(OLD, OLD))
            return spoil

        def replace_keeping_size_and_time(name, data):
            def spoil():
                other = self.path(name) + ".other"
                with open(other, "wb") as f:
                    f.write(data)
                os.utime(other, ns=(OLD, OLD))
                os.replace(other, self.path(name))
            return spoil

        def write(name, data):
            return lambda: open(self.path(name), "wb").write(data)

        # (label, spoil, found by the listing check, found by the content check)
        cases = [
            ("same size, last write put back", write_keeping_time("lib\\a.dll", changed), False, True),
            ("replaced by another file of the same size and time",
             replace_keeping_size_and_time("lib\\a.dll", changed), True, True),
            ("written at the same size", write("lib\\a.dll", changed), True, True),
            ("made longer", write("lib/b.dll", b"library b and more"), True, True),
            ("truncated", lambda: os.truncate(self.path("lib\\a.dll"), 100), True, True),
            ("removed", lambda: os.remove(self.path("app.exe")), True, True),
            ("empty file filled", write("empty.txt", b"x"), True, True),
        ]
        for mode in ("prepare", "content"):
            for label, spoil, by_listing, by_content in cases:
                with self.subTest(mode=mode, change=label):
                    self.settle()
                    spoil()
                    found = by_content if mode == "content" else by_listing
                    status, decoded, _, err = self.prepare(mode=mode)
                    self.assertEqual((status, decoded, err), (0, found, b""))
                    if found:
                        self.assert_folder_holds(FILES)
                    else:
                        with open(self.path("lib\\a.dll"), "rb") as f:
                            self.assertEqual(f.read(), changed)

    def test_every_folder_of_many_is_listed(self):
        # With hundreds of folders the listings go on several threads: a
        # change in any folder is still seen, a file trusted in every one.
        many = [("app.exe", b"MZ many")] + [("d%03d\\f%d.dat" % (n, k), b"file %d %d" % (n, k))
                                            for n in range(96) for k in range(2)]
        for folder in (0, 47, 95):
            with self.subTest(folder=folder):
                shutil.rmtree(self.target, ignore_errors=True)
                self.assertEqual(self.prepare(many)[:2], (0, True))
                holder = harness.Holder(HOLD, self.path("d%03d\\f1.dat" % folder), alone=True)
                try:
                    self.assertEqual(self.prepare(many)[:2], (0, False))
                finally:
                    holder.release()
                with open(self.path("d%03d\\f1.dat" % folder), "ab") as f:
                    f.write(b"!")
                self.assertEqual(self.prepare(many)[:2], (0, True))
                self.assert_folder_holds(many)

    def test_a_new_time_alone_is_recorded_without_a_pass(self):
        self.settle()
        before = self.record()
        os.utime(self.path("lib\\a.dll"), ns=(OLD + 10**9, OLD + 10**9))
        self.assertEqual(self.prepare()[:2], (0, False))
        self.assertNotEqual(self.record(), before)
        # Recorded anew: trusted unread from now on.
        holder = harness.Holder(HOLD, self.path("lib\\a.dll"), alone=True)
        try:
            self.assertEqual(self.prepare()[:2], (0, False))
        finally:
            holder.release()

    def test_a_write_in_the_records_window_is_found(self):
        # The files the pass writes carry a last write from before the pass:
        # the next start, however soon, trusts them unread.
        began = time.time_ns()
        self.assertEqual(self.prepare()[:2], (0, True))
        for name in ("app.exe", "lib\\a.dll"):
            self.assertLess(os.stat(self.path(name)).st_mtime_ns, began - 2 * 10**9, name)
        holder = harness.Holder(HOLD, self.path("lib\\a.dll"), alone=True)
        try:
            self.assertEqual(self.prepare()[:2], (0, False))
        finally:
            holder.release()
        # A file the pass found, last written a moment before the record's
        # time: a change in the same tick of the clock would leave size,
        # time and identity as recorded, so the file is read.
        os.remove(os.path.join(self.target, RECORD))
        path = self.path("lib\\a.dll")
        os.utime(path)
        self.assertEqual(self.prepare()[:2], (0, True))
        written = os.stat(path).st_mtime_ns
        with open(path, "r+b") as f:
            f.write(b"LIBRARY A")
        os.utime(path, ns=(written, written))
        self.assertEqual(self.prepare()[:2], (0, True))
        self.assert_folder_holds(FILES)

    def test_a_record_of_the_earlier_form_has_every_file_read_once(self):
        self.settle()
        # A change only reading finds, under a record without listings.
        with open(self.path("lib\\a.dll"), "r+b") as f:
            f.write(b"LIBRARY A")
        os.utime(self.path("lib\\a.dll"), ns=(OLD, OLD))
        earlier = record_of_earlier_form(self.record())
        with open(os.path.join(self.target, RECORD), "wb") as f:
            f.write(earlier)
        self.assertEqual(parse_record(self.record())[0], b"VOFREC03")
        self.assertEqual(self.prepare()[:2], (0, True))
        self.assert_folder_holds(FILES)
        self.assertEqual(parse_record(self.record())[0], b"VOFREC06")
        # Unchanged files under an earlier record: read, then recorded.
        earlier = record_of_earlier_form(self.record())
        with open(os.path.join(self.target, RECORD), "wb") as f:
            f.write(earlier)
        for name, _ in FILES:
            os.utime(self.path(name), ns=(OLD, OLD))
        self.assertEqual(self.prepare()[:2], (0, False))
        self.assertEqual(parse_record(self.record())[0], b"VOFREC06")

    def assert_read_next(self, name, env=None):
        """The next start reads name: held so that nobody can, the start
        fails."""
        holder = harness.Holder(HOLD, self.path(name), alone=True)
        try:
            status, _, _, err = self.prepare(env=env)
        finally:
            holder.release()
        self.assertEqual(status, 2)
        self.assertIn(b"for writing", err)

    def test_a_record_not_yet_durable_vouches_in_its_own_boot_alone(self):
        # A start stopped before its child ended (a machine that goes down
        # while the application runs): its record vouches for the files by
        # their listings at once, but their data may not have reached the
        # disk, so a start in another boot reads them once. The files are
        # found by the pass, their last writes long before.
        after_restart = {"VORTEL_ONEFILE_TEST_BOOT": "after a restart"}
        self.assertEqual(self.prepare()[:2], (0, True))
        os.remove(os.path.join(self.target, RECORD))
        for name, _ in FILES:
            os.utime(self.path(name), ns=(OLD, OLD))
        # (The probe ends itself with 9 there.)
        self.assertEqual(self.prepare(mode="stopped")[1], True)
        _, entries, _ = parse_record(self.record())
        self.assertEqual([e["flags"] & 6 for e in entries], [2] * len(FILES))
        # In its boot: trusted unread.
        holder = harness.Holder(HOLD, self.path("lib\\a.dll"), alone=True)
        try:
            self.assertEqual(self.prepare(mode="stopped")[1], False)
        finally:
            holder.release()
        # In another: read, so that a change the crash left (here one only
        # reading finds) is repaired.
        self.assert_read_next("lib\\a.dll", env=after_restart)
        with open(self.path("lib\\a.dll"), "r+b") as f:
            f.write(b"LIBRARY A")
        os.utime(self.path("lib\\a.dll"), ns=(OLD, OLD))
        self.assertEqual(self.prepare(mode="stopped", env=after_restart)[1], True)
        self.assert_folder_holds(FILES)
        # Once flushed at a start's end, durable: trusted in every boot.
        self.assertEqual(self.prepare(env=after_restart)[:2], (0, False))
        _, entries, _ = parse_record(self.record())
        self.assertEqual([e["flags"] & 6 for e in entries], [6] * len(FILES))
        for boot in (None, {"VORTEL_ONEFILE_TEST_BOOT": "a later restart"}):
            holder = harness.Holder(HOLD, self.path("app.exe"), alone=True)
            try:
                self.assertEqual(self.prepare(env=boot)[:2], (0, False), boot)
            finally:
                holder.release()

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
        # The pass made the folder: what it wrote there before the fault went.
        for name in ("app.exe", "held.dll", "big.bin"):
            self.assertFalse(os.path.exists(os.path.join(self.target, name)), name)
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
