#!/usr/bin/env python3
"""vortel_add_onefile_executable in a project outside this tree: the packer
installed with `cmake --install`, found with find_package, every option
passed on, unknown arguments and a missing packer refused at configure
time, and the executable rebuilt when a file of the folder changes or is
added."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from payloads import tiny_program  # noqa: E402

BUILD_TREE = sys.argv[1]

PROJECT = """cmake_minimum_required(VERSION 3.20)
project(uses_vortel NONE)
find_package(VortelOnefile REQUIRED)
vortel_add_onefile_executable(app OUTPUT dist/app.exe APP_DIR ${CMAKE_CURRENT_SOURCE_DIR}/appdir MAIN Main.exe
  TEMPLATE "{CACHE_DIR}\\\\uses\\\\{PAYLOAD_ID}" LEVEL 3 THREADS 1 GUI %s)
"""


# A staging step writes into the folder before the packer runs.
STAGED = """cmake_minimum_required(VERSION 3.20)
project(uses_vortel NONE)
find_package(VortelOnefile REQUIRED)
add_custom_target(stage COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_SOURCE_DIR}/src/staged.txt
  ${CMAKE_CURRENT_SOURCE_DIR}/appdir/data/staged.txt)
vortel_add_onefile_executable(app OUTPUT dist/app.exe APP_DIR ${CMAKE_CURRENT_SOURCE_DIR}/appdir MAIN Main.exe
  TEMPLATE "{CACHE_DIR}\\\\staged\\\\{PAYLOAD_ID}" LEVEL 3 DEPENDS stage)
"""


class CMakeFunction(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vortel-cmake-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        subprocess.run(["cmake", "--install", BUILD_TREE, "--prefix", cls.prefix], check=True,
                       capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def project(self, extra=""):
        source = tempfile.mkdtemp(dir=self.tmp)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT % extra)
        os.makedirs(os.path.join(source, "appdir", "data"))
        with open(os.path.join(source, "appdir", "Main.exe"), "wb") as f:
            f.write(tiny_program())
        with open(os.path.join(source, "appdir", "data", "a.txt"), "w") as f:
            f.write("first")
        return source

    def configure(self, source, *extra):
        build = os.path.join(source, "build")
        generator = [] if "-G" in extra else ["-G", "Ninja"]
        return build, subprocess.run(["cmake", "-S", source, "-B", build, *generator,
                                      "-DCMAKE_PREFIX_PATH=" + self.prefix, *extra], capture_output=True, text=True)

    def build(self, build):
        done = subprocess.run(["cmake", "--build", build], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(os.path.join(build, "dist", "app.exe"), "rb") as f:
            return f.read()

    def test_builds_and_rebuilds_when_the_folder_changes(self):
        source = self.project("ICON %s/icon.ico" % "${CMAKE_CURRENT_SOURCE_DIR}")
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "icons", "two-images.ico"),
                    os.path.join(source, "icon.ico"))
        build, done = self.configure(source)
        self.assertEqual(done.returncode, 0, done.stderr)
        first = self.build(build)
        self.assertEqual(self.build(build), first)
        # A changed file, then an added one, rebuild it.
        time.sleep(1.1)
        with open(os.path.join(source, "appdir", "data", "a.txt"), "w") as f:
            f.write("second")
        second = self.build(build)
        self.assertNotEqual(second, first)
        time.sleep(1.1)
        with open(os.path.join(source, "appdir", "data", "new.txt"), "w") as f:
            f.write("new")
        self.assertNotEqual(self.build(build), second)
        listing = subprocess.run([os.path.join(self.prefix, "bin", "vortel-pack"), "list",
                                  os.path.join(build, "dist", "app.exe")], capture_output=True, check=True).stdout
        self.assertIn(b"data\\new.txt", listing)

    def test_every_packer_option_reaches_the_executable(self):
        # VERSION_INFO after DEPENDS: each keyword ends the list before it.
        source = self.project('APP_NAME "Acme/Tool" ARGS "{UNPACKED_DIR}\\\\app.js" "with space" '
                              'ENV "HOME_DIR={UNPACKED_DIR}" "MODE=packed" DEPENDS '
                              'VERSION_INFO "ProductName=Packed Tool" "FileVersion=2.5" CACHE_OVERRIDE machine '
                              'CHECK_FILES content PROGRESS ERROR_DIALOG')
        build, done = self.configure(source)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.build(build)
        exe = os.path.join(build, "dist", "app.exe")
        listing = self.listing(exe).decode()
        self.assertTrue(listing.endswith("--arg {UNPACKED_DIR}\\app.js\n--arg with space\n"
                                         "--env HOME_DIR={UNPACKED_DIR}\n--env MODE=packed\n"), listing)
        info = json.loads(subprocess.run([os.path.join(self.prefix, "bin", "vortel-pack"), "info", "--json", exe],
                                         capture_output=True, check=True).stdout)
        self.assertEqual((info["application"], info["cache_override"], info["check_files"], info["progress"],
                          info["error_dialog"]), ("Acme\\Tool", "machine", "content", True, True))
        with open(exe, "rb") as f:
            self.assertIn("Packed Tool".encode("utf-16-le"), f.read())

    def test_found_in_a_cross_compiling_project(self):
        # The project's own mingw toolchain file, whose find-root mode for
        # packages is ONLY: the packer is found as the README says.
        source = self.project()
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write((PROJECT % "").replace("find_package(VortelOnefile REQUIRED)",
                                           "find_package(VortelOnefile REQUIRED NO_CMAKE_FIND_ROOT_PATH)"))
        toolchain = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake",
                                 "mingw-w64-x86_64.cmake")
        build, done = self.configure(source, "-DCMAKE_TOOLCHAIN_FILE=" + os.path.abspath(toolchain))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.build(build)
        # Without it, as such toolchain files make find_package search.
        source = self.project()
        build, done = self.configure(source, "-DCMAKE_TOOLCHAIN_FILE=" + os.path.abspath(toolchain))
        self.assertNotEqual(done.returncode, 0)

    def test_a_staging_target_rebuilds_in_the_same_build_and_only_then(self):
        for generator in ("Ninja", "Unix Makefiles"):
            with self.subTest(generator):
                source = self.project()
                with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
                    f.write(STAGED)
                # Names Make and Ninja give a meaning to.
                with open(os.path.join(source, "appdir", "data", "a#b$c d.txt"), "w") as f:
                    f.write("odd name")
                os.makedirs(os.path.join(source, "src"))
                staged = os.path.join(source, "src", "staged.txt")
                with open(staged, "w") as f:
                    f.write("one")
                build, done = self.configure(source, "-G", generator)
                self.assertEqual(done.returncode, 0, done.stderr)
                exe = os.path.join(build, "dist", "app.exe")
                self.build(build)
                self.assertIn(b"data\\a#b$c d.txt", self.listing(exe))
                self.assertEqual(self.staged_crc(exe), zlib.crc32(b"one"))
                for change in ("two", "three"):
                    # Nothing changed: the executable is left as it is.
                    made = os.stat(exe).st_mtime_ns
                    self.build(build)
                    self.assertEqual(os.stat(exe).st_mtime_ns, made)
                    # The staged file changed: rebuilt in that same build.
                    with open(staged, "w") as f:
                        f.write(change)
                    self.build(build)
                    self.assertEqual(self.staged_crc(exe), zlib.crc32(change.encode()))

    def listing(self, exe):
        return subprocess.run([os.path.join(self.prefix, "bin", "vortel-pack"), "list", exe], capture_output=True,
                              check=True).stdout

    def staged_crc(self, exe):
        for line in self.listing(exe).splitlines():
            size, crc, name = line.split(b" ", 2)
            if name == b"data\\staged.txt":
                return int(crc, 16)
        self.fail("no staged file")

    def test_mistakes_fail_at_configure_time(self):
        for label, extra, cache, message in [
                ("unknown argument", "COMPRESSION 9", [], "unknown arguments: COMPRESSION;9"),
                ("unknown keyword in a list", "DEPENDS VERSIONINFO x", [], "VERSIONINFO in DEPENDS is no keyword"),
                ("no packer", "", ["-DVORTEL_PACK=/nonexistent/vortel-pack"], "vortel-pack not found"),
                ("console and gui", "CONSOLE", [], "CONSOLE and GUI exclude each other")]:
            with self.subTest(label):
                _, done = self.configure(self.project(extra), *cache)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
