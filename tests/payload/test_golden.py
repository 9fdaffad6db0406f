#!/usr/bin/env python3
"""Golden payloads through `vortel-pack list` and `verify`: good ones list
exactly as recorded and verify, bad ones fail with status 2, the entries
listed before the fault on standard output and the exact report (the last
line of NAME.out) on standard error; verify refuses each with that report.
Those named index-* have frames that decode in order and an index that lies
about them."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402

PACK, DATA = sys.argv[1], sys.argv[2]


def cases(folder, suffix):
    path = os.path.join(DATA, folder)
    for name in sorted(os.listdir(path)):
        if name.endswith(".payload"):
            stem = name[: -len(".payload")]
            with open(os.path.join(path, stem + suffix), "rb") as f:
                yield stem, os.path.join(path, name), f.read()


class Golden(unittest.TestCase):
    def test_good_payloads_list_as_recorded(self):
        for stem, path, expected in cases("good", ".list"):
            with self.subTest(stem):
                status, out, err = harness.run(PACK, "list", path)
                self.assertEqual((status, out, err), (0, expected, b""))

    def test_good_payloads_verify(self):
        for stem, path, _ in cases("good", ".list"):
            with self.subTest(stem):
                status, out, err = harness.run(PACK, "verify", path)
                self.assertEqual((status, err), (0, b""))
                self.assertTrue(out.startswith(b"ok: "), out)

    def test_bad_payloads_fail_with_their_message(self):
        for stem, path, expected in cases("bad", ".out"):
            with self.subTest(stem):
                status, out, err = harness.run(PACK, "list", path)
                lines = expected.splitlines(keepends=True)
                self.assertEqual((status, out, err), (2, b"".join(lines[:-1]), lines[-1]))
                self.assertEqual(harness.run(PACK, "verify", path), (2, b"", lines[-1]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
