"""scripts/install-deps on the Node.js it finds: too old for the page fails in
one line (so before anything is built) and installs no npm; new enough
without npm installs Debian's npm; with npm, nothing. On a fresh machine the
plain set-up installs what building and running need and none of the tests'
packages, which `--tests` adds. The script runs from a copy of the
repository's layout whose ui/package.json asks what each case needs, with
stand-ins for node (its version), npm, id (root) and apt-get (which only
writes down what it was asked); every package it checks counts as installed,
or, on a fresh machine, none."""
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "install-deps")

# A node that reports the version in $FAKE_NODE_VERSION and evaluates what it
# is given with the real one otherwise.
NODE = textwrap.dedent("""\
    #!/bin/bash
    if [ "$1" = -p ] && [ "$2" = process.versions.node ]; then echo "$FAKE_NODE_VERSION"; exit 0; fi
    exec {real} "$@"
""")
APT_GET = '#!/bin/bash\necho "$*" >> "$APT_LOG"\n'
# Every package the script asks about is there.
DPKG_QUERY = textwrap.dedent("""\
    #!/bin/bash
    for p in "$@"; do case $p in -*) ;; *) echo "$p installed" ;; esac; done
""")
# A fresh machine: no package is installed.
DPKG_QUERY_FRESH = "#!/bin/bash\nexit 1\n"

# What running the program needs, and packages only the tests need.
RUN_TIME = {"libgtk-3-dev", "libwebkit2gtk-4.1-dev", "libzip-dev", "libcurl4-openssl-dev", "cmake", "ninja-build",
            "ffmpeg", "pandoc", "bubblewrap", "fonts-noto-cjk", "nodejs"}
TEST_ONLY = {"clang-16", "libc++-16-dev", "libclang-rt-16-dev", "libgtest-dev", "weston", "xvfb", "python3-selenium",
             "tinyproxy", "7zip", "icnsutils", "lintian", "appstream", "desktop-file-utils"}
PACKAGING = {"dpkg-dev"}


class InstallDeps(unittest.TestCase):
    def run_script(self, node_version, wanted=">=20.19", npm=False, args=(), fresh=False):
        root = tempfile.mkdtemp(prefix="quillfen-deps-")
        self.addCleanup(shutil.rmtree, root, True)
        os.makedirs(os.path.join(root, "scripts"))
        os.makedirs(os.path.join(root, "ui"))
        shutil.copy(SCRIPT, os.path.join(root, "scripts", "install-deps"))
        with open(os.path.join(root, "ui", "package.json"), "w") as f:
            f.write('{"name": "x", "engines": {"node": "%s"}}\n' % wanted)
        tools = os.path.join(root, "bin")
        os.makedirs(tools)
        stubs = {"node": NODE.format(real=shutil.which("node")), "apt-get": APT_GET,
                 "dpkg-query": DPKG_QUERY_FRESH if fresh else DPKG_QUERY,
                 "id": "#!/bin/bash\necho 0\n"}
        if npm:
            stubs["npm"] = "#!/bin/bash\nexit 0\n"
        for name, text in stubs.items():
            path = os.path.join(tools, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        # Only these tools: no npm (nor anything else) from the machine's PATH.
        for name in ("bash", "dirname", "dpkg"):
            os.symlink(shutil.which(name), os.path.join(tools, name))
        log = os.path.join(root, "apt.log")
        done = subprocess.run(["bash", os.path.join(root, "scripts", "install-deps"), *args], capture_output=True, text=True,
                              timeout=60, env={"PATH": tools, "APT_LOG": log, "FAKE_NODE_VERSION": node_version})
        calls = []
        if os.path.exists(log):
            with open(log) as f:
                calls = f.read().splitlines()
        return done.returncode, done.stderr, calls

    def test_node_too_old_fails_in_one_line(self):
        for version, wanted, minimum in (("18.20.4", ">=20.19", "20.19"), ("20.18.3", ">=20.19", "20.19"),
                                         ("20.19.0", ">=21.3", "21.3")):
            with self.subTest(version=version, wanted=wanted):
                code, err, calls = self.run_script(version, wanted)
                self.assertEqual(code, 1)
                self.assertEqual(err.splitlines(), [
                    "install-deps: Node.js %s is too old: the page needs Node.js >= %s (ui/package.json); install it "
                    "from NodeSource (https://github.com/nodesource/distributions) or Debian 13's nodejs and npm, "
                    "then run this again" % (version, minimum)])
                self.assertEqual(calls, [])

    def test_npm_is_installed_where_missing(self):
        code, err, calls = self.run_script("20.19.0")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(calls, ["update", "install -y --no-install-recommends npm"])

    def test_nothing_is_installed_when_node_and_npm_are_there(self):
        self.assertEqual(self.run_script("22.1.0", npm=True), (0, "", []))

    def test_a_fresh_machine_gets_what_each_set_up_needs(self):
        for args, present, absent in (((), RUN_TIME, TEST_ONLY | PACKAGING),
                                      (("--package",), RUN_TIME | PACKAGING, TEST_ONLY),
                                      (("--tests",), RUN_TIME | PACKAGING | TEST_ONLY, set())):
            with self.subTest(args=args):
                code, err, calls = self.run_script("22.1.0", npm=True, args=args, fresh=True)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(len(calls), 2, calls)
                self.assertEqual(calls[0], "update")
                prefix = "install -y --no-install-recommends "
                self.assertTrue(calls[1].startswith(prefix), calls[1])
                installed = set(calls[1][len(prefix):].split())
                self.assertEqual(present - installed, set())
                self.assertEqual(absent & installed, set())

    def test_an_unknown_argument_is_refused(self):
        code, err, calls = self.run_script("22.1.0", npm=True, args=("--test",), fresh=True)
        self.assertEqual((code, err.splitlines(), calls), (2, ["usage: scripts/install-deps [--package | --tests]"], []))


if __name__ == "__main__":
    unittest.main()
