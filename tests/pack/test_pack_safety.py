#!/usr/bin/env python3
"""The packer never loses a user's file and never ships a broken payload:
its own temporary names only, outputs checked before any work, extract that
stays inside DIR, folders that change while packed, links and special files
in the application folder, hostile resources and manifests. Runs the tree's
own packer: the Linux one natively, the Windows one under Wine."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
import pe_reader  # noqa: E402
from payloads import tiny_program  # noqa: E402

PACK = sys.argv[1]
ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "icons", "two-images.ico")
FACE_APP = sys.argv[2] if len(sys.argv) > 2 else ""


def write(root, relative, data):
    harness.write_files(root, {relative: data})


def snapshot(root):
    """Every file under root (links as links) with its bytes."""
    found = {}
    for parent, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                found[relative] = "link " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[relative] = f.read()
            else:
                found[relative] = "folder"
    return found


class PackSafety(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vortel-pack-safety-")
        self.app = os.path.join(self.tmp, "app")
        write(self.app, "Main.exe", tiny_program(tail=b"main program"))
        write(self.app, "data/a.txt", b"a" * 1000)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def pack(self, *args):
        return harness.run(PACK, *args)

    def build(self, output, *extra, app=None):
        return self.pack("build", app or self.app, "--main", "Main.exe", "--output", output, "--level", "3",
                         "--template", "{CACHE_DIR}\\safety\\v{PAYLOAD_ID}", *extra)

    def temporaries(self):
        return [os.path.join(p, n) for p, _, names in os.walk(self.tmp) for n in names if "~vortel-pack-" in n]

    @unittest.skipUnless(not harness.WINDOWS and os.geteuid() == 0, "mounting a small file system needs root")
    def test_a_full_disk_is_said_with_the_output_and_why(self):
        write(self.app, "data/big.bin", os.urandom(2 << 20))
        mount = os.path.join(self.tmp, "small")
        os.makedirs(mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=200k", "tmpfs", mount], check=True)
        try:
            for command, name in (("build", "app.exe"), ("create", "app.payload")):
                with self.subTest(command):
                    output = os.path.join(mount, name)
                    args = ["--template", "C:\\t"] if command == "build" else []
                    status, out, err = self.pack(command, self.app, "--main", "Main.exe", "--output", output,
                                                 "--level", "1", "--quiet", *args)
                    self.assertEqual(status, 1, err)
                    self.assertTrue(err.startswith(b"Error, cannot write " + output.encode() + b" (through its "
                                                   b"temporary file "), err)
                    self.assertTrue(err.endswith(b": No space left on device\n"), err)
                    self.assertEqual(os.listdir(mount), [])
        finally:
            subprocess.run(["umount", mount], check=True)

    def test_user_files_survive_every_build(self):
        out = os.path.join(self.tmp, "OUT.exe")
        bad_icon = os.path.join(self.tmp, "bad.ico")
        write(self.tmp, "bad.ico", b"not an icon")
        # Files and folders named like the temporaries the packer once used.
        for name in ("OUT.exe.payload/keep.txt", "OUT.exe.partial", "OUT.exe.payload.partial", "OUT.exe.tmp"):
            write(self.tmp, name, b"the user's " + name.encode())
        before = snapshot(self.tmp)
        for label, extra, succeeds in (("succeeds", (), True), ("fails", ("--icon", bad_icon), False)):
            with self.subTest(label):
                status, _, err = self.build(out, *extra)
                self.assertEqual(status, 0 if succeeds else 1, err)
                after = snapshot(self.tmp)
                after.pop("OUT.exe", None)
                self.assertEqual(after, before)
                self.assertEqual(self.temporaries(), [])
        # A failure after the output exists leaves the previous output whole.
        with open(out, "rb") as f:
            previous = f.read()
        self.assertEqual(self.build(out, "--icon", bad_icon)[0], 1)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), previous)

    def test_outputs_refused_before_any_work(self):
        payload = os.path.join(self.tmp, "made.payload")
        self.assertEqual(self.pack("create", self.app, "--main", "Main.exe", "--output", payload)[0], 0)
        main = os.path.join(self.app, "Main.exe")
        read_only = os.path.join(self.tmp, "read-only.exe")
        write(self.tmp, "read-only.exe", b"the user's read-only file")
        write(self.tmp, "outside.bin", b"the user's file, linked into the folder")
        data_file = os.path.join(self.app, "data", "a.txt")
        out = os.path.join(self.tmp, "out.exe")
        write(self.tmp, "out.exe", b"an earlier output")
        new_out = os.path.join(self.tmp, "new.payload")
        os.chmod(read_only, 0o444)
        cases = [
            ("build over the main program", ["build", self.app, "--main", "Main.exe", "--output", main],
             b"--output is the main program"),
            ("create over the main program", ["create", self.app, "--main", "Main.exe", "--output", main],
             b"--output is the main program"),
            ("build over its --payload", ["build", "--payload", payload, "--output", payload],
             b"--output is the payload"),
            ("read-only output", ["build", self.app, "--main", "Main.exe", "--output", read_only],
             b"is read-only; give --force"),
            ("a folder as output", ["create", self.app, "--main", "Main.exe", "--output", self.app],
             b"is a folder"),
            # Any other file of the folder: it would be replaced, and left
            # out of the payload it was meant to be in.
            ("build over a data file", ["build", self.app, "--main", "Main.exe", "--output", data_file],
             b"a file of the folder being packed"),
            ("create over a data file", ["create", self.app, "--main", "Main.exe", "--output", data_file],
             b"a file of the folder being packed"),
            ("depfile over the main program", ["build", self.app, "--main", "Main.exe", "--output", out,
                                               "--depfile", main], b"--depfile is the main program"),
            ("depfile over the output", ["create", self.app, "--main", "Main.exe", "--output", out,
                                         "--depfile", out], b"--depfile and --output name the same file"),
            ("depfile over a new output", ["create", self.app, "--main", "Main.exe", "--output", new_out,
                                           "--depfile", new_out], b"--depfile and --output name the same file"),
            ("depfile over the payload", ["build", "--payload", payload, "--output", out, "--depfile", payload],
             b"--depfile is the payload"),
            ("depfile in the folder", ["build", self.app, "--main", "Main.exe", "--output", out,
                                       "--depfile", os.path.join(self.app, "app.d")],
             b"lies in the folder being packed"),
        ]
        # Every file a run writes against every file it reads and every
        # other file it writes, for build and create alike.
        icon = os.path.join(self.tmp, "face.ico")
        shutil.copy(ICON, icon)
        app_build = ["build", self.app, "--main", "Main.exe", "--icon", icon]
        app_create = ["create", self.app, "--main", "Main.exe"]
        for command in (app_build, app_create):
            for write_as, other in (("--stamp", "--output"), ("--stamp", "--depfile"), ("--depfile", "--stamp")):
                writes = {"--output": out, "--depfile": os.path.join(self.tmp, "out.d"),
                          "--stamp": os.path.join(self.tmp, "out.stamp")}
                for target, message in ((main, write_as.encode() + b" is the main program"),
                                        (os.path.join(self.app, "data", "a.txt"), b"lies in the folder being packed"),
                                        (os.path.join(self.app, "new.stamp"), b"lies in the folder being packed"),
                                        (self.tmp, b"is a folder; " + write_as.encode()),
                                        (writes[other], b"name the same file")):
                    args = dict(writes, **{write_as: target})
                    cases.append(("%s %s over %s" % (command[0], write_as, target), command + sum(
                        ([k, v] for k, v in args.items()), []), message))
            if command is app_build:
                for write_as in ("--output", "--depfile", "--stamp"):
                    args = dict({"--output": out}, **{write_as: icon})
                    cases.append(("%s over the icon" % write_as, command + sum(([k, v] for k, v in args.items()),
                                                                              []), write_as.encode() + b" is the icon"))
        cases.append(("stamp over the payload", ["build", "--payload", payload, "--output", out, "--stamp", payload],
                      b"--stamp is the payload"))
        if not harness.WINDOWS:
            # Reached through a link inside the folder.
            os.symlink(os.path.join(self.tmp, "outside.bin"), os.path.join(self.app, "linked.bin"))
            cases.append(("build over a linked file", ["build", self.app, "--main", "Main.exe", "--output",
                                                       os.path.join(self.tmp, "outside.bin")],
                          b"a file of the folder being packed"))
            for option in ("--depfile", "--stamp"):
                cases.append(("%s over a linked file" % option,
                              ["build", self.app, "--main", "Main.exe", "--output", out, option,
                               os.path.join(self.tmp, "outside.bin")],
                              option.encode() + b" is " + os.path.join(self.app, "linked.bin").encode() +
                              b", a file of the folder being packed"))
        before = snapshot(self.tmp)
        for label, args, message in cases:
            with self.subTest(label):
                status, _, err = self.pack(*args)
                self.assertEqual(status, 1, err)
                self.assertIn(message, err)
                self.assertEqual(snapshot(self.tmp), before)
        status, _, err = self.pack("build", self.app, "--main", "Main.exe", "--output", read_only, "--level", "3",
                                   "--force")
        self.assertEqual(status, 0, err)
        with open(read_only, "rb") as f:
            self.assertEqual(f.read(2), b"MZ")

    def test_outputs_inside_the_folder_are_left_out(self):
        # Only this build's own output and what interrupted runs left are
        # the packer's; any other executable or payload it once made is
        # packed (a helper shipped on purpose) with a warning --quiet keeps.
        out = os.path.join(self.app, "dist", "app.exe")
        for _ in range(2):
            status, _, err = self.build(out)
            self.assertEqual(status, 0, err)
        self.assertEqual(self.pack("create", self.app, "--main", "Main.exe", "--output",
                                   os.path.join(self.app, "dist", "app.payload"), "--level", "3")[0], 0)
        shutil.copy(out, os.path.join(self.app, "dist", "app-1.0.exe"))
        write(self.app, "dist/app.exe.~vortel-pack-4242-0.tmp", b"left by a killed run")
        # Names close to those are the application's own.
        write(self.app, "dist/app.exe.~vortel-pack-x-0.tmp", b"the application's")
        write(self.app, "dist/notes.tmp", b"the application's")
        write(self.app, "dist/ZUL.txt", b"ZUL, but no payload")
        for quiet in ((), ("--quiet",)):
            with self.subTest(quiet=quiet):
                status, _, err = self.build(out, *quiet)
                self.assertEqual(status, 0, err)
                for name in ("app.exe", "app.exe.~vortel-pack-4242-0.tmp"):
                    self.assertEqual(bool(re.search(("note: left out .*dist[\\\\/]%s: " % re.escape(name)).encode(),
                                                    err)), not quiet, (name, err))
                for name in ("app-1.0.exe", "app.payload"):
                    self.assertRegex(err, ("warning: packed .*dist[\\\\/]%s, which is an output of vortel-pack"
                                           % re.escape(name)).encode(), name)
                status, listing, _ = self.pack("list", out)
                self.assertEqual(status, 0)
                names = sorted(line.split(b" ", 2)[2] for line in listing.splitlines())
                self.assertEqual(names, [b"Main.exe", b"data\\a.txt", b"dist\\ZUL.txt", b"dist\\app-1.0.exe",
                                         b"dist\\app.exe.~vortel-pack-x-0.tmp", b"dist\\app.payload",
                                         b"dist\\notes.tmp"])

    @unittest.skipIf(harness.WINDOWS, "the process id is known before the packer runs only on Linux")
    def test_a_link_at_a_temporary_name_is_never_written_through(self):
        victim = os.path.join(self.tmp, "victim.txt")
        write(self.tmp, "victim.txt", b"the user's file")
        out = os.path.join(self.tmp, "out.payload")

        def plant_links():
            # In the packer's process before it starts: its id is this one.
            for n in range(4):
                os.symlink(victim, "%s.~vortel-pack-%d-%d.tmp" % (out, os.getpid(), n))

        done = subprocess.run([PACK, "create", self.app, "--main", "Main.exe", "--output", out, "--level", "3"],
                              capture_output=True, preexec_fn=plant_links)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"the user's file")
        self.assertEqual(self.pack("verify", out)[0], 0)

    def test_extract_stays_inside_its_folder(self):
        payload = os.path.join(self.tmp, "p.payload")
        write(self.app, "data/deep/b.txt", b"b")
        self.assertEqual(self.pack("create", self.app, "--main", "Main.exe", "--output", payload)[0], 0)
        outside = os.path.join(self.tmp, "outside")
        for depth, link in ((1, "data"), (2, "data/deep")):
            for force in ((), ("--force",)):
                with self.subTest(depth=depth, force=force):
                    shutil.rmtree(outside, ignore_errors=True)
                    write(outside, "a.txt", b"outside a")
                    write(outside, "b.txt", b"outside b")
                    target = os.path.join(self.tmp, "x")
                    shutil.rmtree(target, ignore_errors=True)
                    os.makedirs(os.path.dirname(os.path.join(target, link)), exist_ok=True)
                    os.symlink(outside, os.path.join(target, link))
                    before = snapshot(outside)
                    status, _, err = self.pack("extract", payload, target, *force)
                    self.assertEqual(status, 1, err)
                    self.assertIn(b"is a link", err)
                    self.assertEqual(snapshot(outside), before)
        # A link where a file goes: replaced with --force, never written through.
        target = os.path.join(self.tmp, "y")
        self.assertEqual(self.pack("extract", payload, target)[0], 0)
        write(outside, "victim.txt", b"outside file")
        os.remove(os.path.join(target, "data", "a.txt"))
        os.symlink(os.path.join(outside, "victim.txt"), os.path.join(target, "data", "a.txt"))
        self.assertEqual(self.pack("extract", payload, target)[0], 1)
        status, _, err = self.pack("extract", payload, target, "--force")
        self.assertEqual(status, 0, err)
        with open(os.path.join(outside, "victim.txt"), "rb") as f:
            self.assertEqual(f.read(), b"outside file")
        self.assertFalse(os.path.islink(os.path.join(target, "data", "a.txt")))
        with open(os.path.join(target, "data", "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"a" * 1000)

    def test_a_file_rewritten_while_packed_never_gives_a_bad_payload(self):
        path = os.path.join(self.app, "data", "busy.bin")
        size = 8 << 20
        write(self.app, "data/busy.bin", b"\0" * size)
        stop = threading.Event()

        def rewrite():
            n = 0
            while not stop.is_set():
                n += 1
                with open(path, "r+b") as f:
                    f.write(bytes([n % 251]) * size)

        writer = threading.Thread(target=rewrite)
        writer.start()
        payload = os.path.join(self.tmp, "busy.payload")
        try:
            outcomes = []
            for _ in range(3):
                status, _, err = self.pack("create", self.app, "--main", "Main.exe", "--output", payload,
                                           "--level", "1", "--no-verify")
                outcomes.append((status, err))
        finally:
            stop.set()
            writer.join()
        for status, err in outcomes:
            if status == 0:
                self.assertEqual(self.pack("verify", payload)[0], 0)
            else:
                self.assertEqual(status, 1)
                self.assertIn(b"file changed while packing: ", err)
                self.assertIn(b"busy.bin", err)

    def test_too_many_threads_are_capped_with_a_note(self):
        status, _, err = self.pack("create", self.app, "--main", "Main.exe", "--output",
                                   os.path.join(self.tmp, "t.payload"), "--threads", "64", "--level", "3")
        self.assertEqual(status, 0, err)
        self.assertIn(b"note: using ", err)

    def test_links_and_special_files_in_the_folder(self):
        shared = os.path.join(self.tmp, "shared plugins")
        write(shared, "p.dll", b"plugin")
        os.symlink(shared, os.path.join(self.app, "plugins"))
        os.symlink(os.path.join(shared, "p.dll"), os.path.join(self.app, "linked.dll"))
        payload = os.path.join(self.tmp, "l.payload")
        status, _, err = self.pack("create", self.app, "--main", "Main.exe", "--output", payload, "--level", "3")
        self.assertEqual(status, 0, err)
        listing = self.pack("list", payload)[1]
        self.assertIn(b"plugins\\p.dll", listing)
        self.assertIn(b"linked.dll", listing)
        if harness.WINDOWS:
            return  # loops, FIFOs and dangling links are Linux files; Wine shows them otherwise
        os.symlink(self.app, os.path.join(self.app, "data", "loop"))
        status, _, err = self.pack("create", self.app, "--main", "Main.exe", "--output", payload)
        self.assertEqual(status, 1)
        self.assertIn(b"a link loop: ", err)
        self.assertIn(b"loop", err)
        os.remove(os.path.join(self.app, "data", "loop"))
        specials = [("a FIFO", lambda p: os.mkfifo(p)), ("a link that leads nowhere",
                                                         lambda p: os.symlink("/nonexistent", p))]
        for kind, make in specials:
            with self.subTest(kind):
                special = os.path.join(self.app, "data", "special")
                make(special)
                status, _, err = self.pack("create", self.app, "--main", "Main.exe", "--output", payload)
                self.assertEqual(status, 1)
                self.assertIn(kind.encode(), err)
                self.assertIn(b"special", err)
                status, _, err = self.pack("create", self.app, "--main", "Main.exe", "--output", payload,
                                           "--skip-special", "--level", "3")
                self.assertEqual(status, 0, err)
                self.assertIn(b"note: left out ", err)
                os.remove(special)

    def face_variant(self, replace_manifest=None, patch=None):
        """The face test program, its manifest replaced (padded to the same
        length) or its bytes patched."""
        with open(FACE_APP, "rb") as f:
            image = bytearray(f.read())
        if replace_manifest is not None:
            start = image.index(b"<?xml")
            end = image.index(b"-->", start) + 3
            variant = replace_manifest(end - start)
            self.assertEqual(len(variant), end - start)
            image[start:end] = variant
        if patch is not None:
            patch(image)
        folder = os.path.join(self.tmp, "face%d" % len(os.listdir(self.tmp)))
        os.makedirs(folder)
        with open(os.path.join(folder, "Main.exe"), "wb") as f:
            f.write(image)
        return folder

    def built_manifest(self, folder):
        out = os.path.join(self.tmp, "face.exe")
        status, _, err = self.build(out, app=folder)
        self.assertEqual(status, 0, err)
        with open(out, "rb") as f:
            return pe_reader.Pe(f.read()).resources(), err

    @unittest.skipUnless(FACE_APP, "needs the Windows test program")
    def test_execution_level_is_read_as_xml(self):
        def manifest(body, utf16=False):
            def make(length):
                text = ('<?xml version="1.0"?><assembly xmlns="urn:schemas-microsoft-com:asm.v1" '
                        'manifestVersion="1.0"><trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security>'
                        '<requestedPrivileges>%s</requestedPrivileges></security></trustInfo></assembly>' % body)
                data = (b"\xff\xfe" + text.encode("utf-16-le")) if utf16 else text.encode()
                pad = (" " if not utf16 else " ").encode("utf-16-le" if utf16 else "ascii")
                return data + pad * ((length - len(data)) // len(pad))
            return make
        cases = [
            ("double quotes", manifest('<requestedExecutionLevel level="requireAdministrator"/>'),
             "requireAdministrator"),
            ("single quotes", manifest("<requestedExecutionLevel level='highestAvailable' uiAccess='false'/>"),
             "highestAvailable"),
            ("spaces around =", manifest('<requestedExecutionLevel\n  level = "requireAdministrator" />'),
             "requireAdministrator"),
            ("namespace prefix", manifest('<v3:requestedExecutionLevel level="highestAvailable"/>'),
             "highestAvailable"),
            ("only in a comment", manifest('<!-- <requestedExecutionLevel level="requireAdministrator"/> -->'
                                           '<requestedExecutionLevel level="asInvoker"/>'), "asInvoker"),
            ("UTF-16", manifest('<requestedExecutionLevel level="requireAdministrator"/>', utf16=True),
             "requireAdministrator"),
        ]
        for label, make, level in cases:
            with self.subTest(label):
                resources, _ = self.built_manifest(self.face_variant(replace_manifest=make))
                manifest_bytes = [data for (kind, _, _), data in resources.items() if kind == 24][0]
                self.assertIn(('level="%s"' % level).encode(), manifest_bytes)

    @unittest.skipUnless(FACE_APP, "needs the Windows test program")
    def test_administrator_programs_are_warned_off_shared_folders(self):
        # The test program asks for requireAdministrator.
        admin = self.face_variant()
        plain = self.face_variant(replace_manifest=lambda length: (
            b'<?xml version="1.0"?><assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">'
            b'<trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>'
            b'<requestedExecutionLevel level="asInvoker"/></requestedPrivileges></security></trustInfo></assembly>'
        ).ljust(length))
        out = os.path.join(self.tmp, "admin.exe")
        main = "Main.exe"
        cases = [
            # (label, folder, main, template or None for the default, warned)
            ("shared folder", admin, main, "C:\\Shared\\App\\{PAYLOAD_ID}", True),
            ("program folder", admin, main, "{PROGRAM_DIR}\\app", True),
            ("default template", admin, main, None, False),
            ("home", admin, main, "{HOME}\\App\\{PAYLOAD_ID}", False),
            ("not elevated", plain, "Main.exe", "C:\\Shared\\App\\{PAYLOAD_ID}", False),
        ]
        for label, folder, name, template, warned in cases:
            with self.subTest(label):
                args = ["build", folder, "--main", name, "--output", out, "--level", "1", "--quiet"]
                if template is not None:
                    args += ["--template", template]
                status, _, err = self.pack(*args)
                self.assertEqual(status, 0, err)
                self.assertEqual(b"asks for administrator rights" in err, warned, err)

    @unittest.skipUnless(FACE_APP, "needs the Windows test program")
    def test_32_bit_and_dotnet_main_programs_keep_their_face(self):
        def to_pe32(image, dotnet):
            """The same program with a PE32 optional header, as 32-bit and
            .NET programs have (the latter with a CLI header entry)."""
            pe = struct.unpack_from("<I", image, 0x3C)[0]
            optional = pe + 24
            old_size = struct.unpack_from("<H", image, pe + 20)[0]
            sections = struct.unpack_from("<H", image, pe + 6)[0]
            head = bytes(image[optional:optional + 24])
            image_base = struct.unpack_from("<Q", image, optional + 24)[0] & 0xFFFFFFFF
            middle = bytes(image[optional + 32:optional + 72])
            sizes = struct.unpack_from("<QQQQ", image, optional + 72)
            loader, count = struct.unpack_from("<II", image, optional + 104)
            directories = bytearray(image[optional + 112:optional + 112 + 8 * count])
            if dotnet:
                struct.pack_into("<II", directories, 8 * 14, 0x2000, 72)
            new = (struct.pack("<H", 0x10B) + head[2:] + struct.pack("<II", 0, image_base) + middle +
                   struct.pack("<IIII", *[s & 0xFFFFFFFF for s in sizes]) + struct.pack("<II", loader, count) +
                   bytes(directories))
            table = bytes(image[optional + old_size:optional + old_size + 40 * sections])
            image[optional:optional + old_size + 40 * sections] = (new + table).ljust(old_size + 40 * sections, b"\0")
            struct.pack_into("<H", image, pe + 20, len(new))
        original = self.built_manifest(self.face_variant())[0]
        for dotnet in (False, True):
            with self.subTest(dotnet=dotnet):
                resources, err = self.built_manifest(self.face_variant(patch=lambda i: to_pe32(i, dotnet)))
                # Only the note that an elevated program's folder moves by
                # the machine policy alone: its face was read whole.
                self.assertEqual([line for line in err.splitlines()
                                  if not line.startswith(b"note: the main program asks for administrator rights")], [])
                for kind in (3, 14, 16):  # icons, icon group, version
                    self.assertEqual({k: v for k, v in resources.items() if k[0] == kind},
                                     {k: v for k, v in original.items() if k[0] == kind}, kind)
                manifest_bytes = [data for (kind, _, _), data in resources.items() if kind == 24][0]
                self.assertIn(b'level="requireAdministrator"', manifest_bytes)

    def test_resource_trees_that_meet_themselves(self):
        def directory(*entries):
            return struct.pack("<IIHHHH", 0, 0, 0, 0, 0, len(entries)) + b"".join(
                struct.pack("<II", name, target) for name, target in entries)
        sub = 0x80000000
        trees = [
            # The root's one entry (icon groups) is the root itself.
            ("a loop back to the root", directory((14, sub | 0))),
            # Two types share one name directory, whose language directory
            # is empty: read twice, it would give nothing, and no warning.
            ("one subdirectory named twice", directory((14, sub | 32), (3, sub | 32)) + directory((1, sub | 56)) +
             directory()),
            # Two languages share one data entry.
            ("one data entry named twice", directory((14, sub | 24)) + directory((1, sub | 56), (2, sub | 80)) +
             directory((0x409, 104)) + directory((0x409, 104)) + struct.pack("<IIII", 0x1000 + 120, 4, 0, 0) +
             b"\0\0\1\0"),
        ]
        for label, tree in trees:
            with self.subTest(label):
                app = os.path.join(self.tmp, label.replace(" ", "-"))
                write(app, "Main.exe", tiny_program(resources=tree))
                status, _, err = self.build(os.path.join(self.tmp, "tree.exe"), app=app)
                self.assertEqual(status, 0, err)
                self.assertIn(b"resource directory is damaged", err)

    @unittest.skipUnless(FACE_APP, "needs the Windows test program")
    def test_a_resource_tree_that_names_one_subdirectory_again_and_again(self):
        def share_first_subdirectory(image):
            pe = pe_reader.Pe(bytes(image))
            base = pe.offset(pe.directories[2][0])
            named, ids = struct.unpack_from("<HH", image, base + 12)
            first_target = struct.unpack_from("<I", image, base + 16 + 4)[0]
            for i in range(1, named + ids):
                struct.pack_into("<I", image, base + 16 + 8 * i + 4, first_target)
        status, _, err = self.build(os.path.join(self.tmp, "shared.exe"),
                                    app=self.face_variant(patch=share_first_subdirectory))
        self.assertEqual(status, 0, err)
        self.assertIn(b"resource directory is damaged", err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
