"""The Debian package (`make package`: scripts/make-package over this build),
read without touching the machine's package database: its fields
(`dpkg-deb -f`) name the libraries' packages and the tools the program runs,
it holds what `cmake --install` installs under /usr (`dpkg-deb -c`), its
program is stripped with the debug information in the -dbgsym package beside
it (`dpkg-deb -x` into a temporary folder), and lintian finds no error in
either."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_installation import APP_ID, BUILD, SOURCE, desktop_entry, install, tree  # noqa: E402

PACKAGE = "quillfen-toolbox_0.1.2_amd64.deb"
DEBUG_PACKAGE = "quillfen-toolbox-dbgsym_0.1.2_amd64.ddeb"
PROGRAM = "usr/lib/quillfen-toolbox/quillfen-toolbox"
# A package each dependency names (a library's, by the name's pattern, as
# Debian releases number them), and each tool and font the program needs.
DEPENDS = [r"libwebkit2gtk-4\.1-0", r"libgtk-3-0", r"libzip\d", r"libcurl[34]", r"libbrotli1", r"libssl3",
           r"libdeflate0", r"ffmpeg", r"pandoc", r"bubblewrap", r"fonts-noto-cjk", r"weasyprint", r"libisal2"]


def run(*command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed:\n%s%s" % (" ".join(command), done.stdout, done.stderr))
    return done.stdout


def dependency_names(field):
    """The package names of a Depends field, every alternative's."""
    return [alternative.split()[0] for clause in field.split(",") for alternative in clause.split("|")]


def sections(path):
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", run("readelf", "-SW", path), re.M))


def build_id(path):
    return re.search(r"Build ID: ([0-9a-f]+)", run("readelf", "-n", path)).group(1)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="quillfen-package-")
        try:
            run(os.path.join(SOURCE, "scripts", "make-package"), BUILD, cls.root)
            cls.deb = os.path.join(cls.root, PACKAGE)
            cls.ddeb = os.path.join(cls.root, DEBUG_PACKAGE)
            cls.unpacked = os.path.join(cls.root, "unpacked")
            run("dpkg-deb", "-x", cls.deb, cls.unpacked)
        except BaseException:
            shutil.rmtree(cls.root, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_package_and_its_debug_symbols_are_named_as_debian_names_them(self):
        self.assertEqual(sorted(n for n in os.listdir(self.root) if n.endswith("deb")), sorted([PACKAGE, DEBUG_PACKAGE]))

    def test_fields_name_the_run_time_dependencies(self):
        fields = {name: run("dpkg-deb", "-f", self.deb, name).strip()
                  for name in ("Package", "Version", "Architecture", "Section", "Depends")}
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"], fields["Section"]),
                         ("quillfen-toolbox", "0.1.2", "amd64", "utils"))
        names = dependency_names(fields["Depends"])
        for pattern in DEPENDS:
            with self.subTest(pattern):
                self.assertTrue([n for n in names if re.fullmatch(pattern + r"(t64)?", n)], fields["Depends"])

    def test_contents_are_what_an_installation_under_usr_holds(self):
        listed = set()
        for line in run("dpkg-deb", "-c", self.deb).splitlines():
            path = line.split(None, 5)[5].split(" -> ")[0]
            if not path.endswith("/"):
                listed.add(os.path.normpath(path))
        stage = os.path.join(self.root, "stage")
        install("/usr", destdir=stage)
        staged = {p for p in tree(stage) if not os.path.isdir(os.path.join(stage, p)) or
                  os.path.islink(os.path.join(stage, p))}
        self.assertEqual(listed, staged)
        entry = desktop_entry(os.path.join(self.unpacked, "usr", "share", "applications", APP_ID + ".desktop"))
        self.assertEqual(entry["Exec"], "/usr/bin/quillfen-toolbox")
        self.assertEqual(os.readlink(os.path.join(self.unpacked, "usr", "bin", "quillfen-toolbox")),
                         "../lib/quillfen-toolbox/quillfen-toolbox")

    def test_program_is_stripped_and_its_debug_information_kept_apart(self):
        program = os.path.join(self.unpacked, PROGRAM)
        kept = sections(program)
        self.assertEqual({".symtab", ".debug_info", ".debug_line"} & kept, set())
        self.assertIn(".gnu_debuglink", kept)
        debug = os.path.join(self.root, "debug")
        run("dpkg-deb", "-x", self.ddeb, debug)
        identity = build_id(program)
        symbols = os.path.join(debug, "usr", "lib", "debug", ".build-id", identity[:2], identity[2:] + ".debug")
        self.assertIn(".debug_info", sections(symbols))
        self.assertEqual(build_id(symbols), identity)
        self.assertEqual(run("dpkg-deb", "-f", self.ddeb, "Depends").strip(), "quillfen-toolbox (= 0.1.2)")

    def test_lintian_finds_no_error(self):
        for package in (self.deb, self.ddeb):
            with self.subTest(os.path.basename(package)):
                done = subprocess.run(["lintian", "--tag-display-limit", "0", package], capture_output=True,
                                      text=True, timeout=600)
                self.assertEqual(re.findall(r"(?m)^E: .*$", done.stdout), [], done.stdout + done.stderr)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

if __name__ == "__main__":
    unittest.main()
