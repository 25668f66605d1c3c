"""Shared fixtures of the system tests: build folders, a Wine prefix, an X display and
message boxes, over the set-up code in tests/support/python. The tests run both stubs, the shipped i686 one and its x64 twin, under
Wine and read files with pefile. How 32-bit programs run here is build/i686-route
(scripts/i686-setup.sh); where it has none, every test that would run a 32-bit program is
skipped with the reason, and the summary says so in its last lines.

The tests may run on several pytest-xdist workers at once (scripts/test.sh runs two). Each
worker has Wine prefixes of its own, since tests look at what a prefix holds as a whole:
its named objects, its user's temporary folder, its programs and its shortcut folders.
Its X display and temporary folders are its own too; what is built into a shared place
(the Debian package) is built once, under a lock."""

import contextlib
import fcntl
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from setupkit_testing.paths import REPO, build_path, built, read_i686_route
from setupkit_testing.pe import I386, pe_machine
from setupkit_testing.wine import Wine, init_prefix, stop_prefix, xvfb_display

I686_ROUTE = read_i686_route()
# "gw0", "gw1", ... on a pytest-xdist worker; None in a session of its own.
WORKER = os.environ.get("PYTEST_XDIST_WORKER")


def prefix_path(name):
    """The folder of this worker's Wine prefix `name`."""
    return build_path("system-tests", f"{name}-{WORKER}" if WORKER else name)


@contextlib.contextmanager
def file_lock(path):
    """Holds an exclusive lock on path (made if missing) for the block."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def once_per_run(tmp_path_factory, name, make):
    """make()'s result, a path, made by the first worker that asks and taken from there
    by the others: workers share the parent of their temporary folders for the run."""
    if WORKER is None:
        return make()
    shared = tmp_path_factory.getbasetemp().parent
    done = shared / f"{name}.path"
    with file_lock(shared / f"{name}.lock"):
        if done.is_file():
            return Path(done.read_text())
        made = make()
        done.write_text(str(made))
        return made


def skip_unless_32bit_runs(exe):
    if I686_ROUTE["route"] == "none" and pe_machine(exe) == I386:
        pytest.skip(f"i686 stub not run: {I686_ROUTE['reason']}")


@pytest.fixture(scope="session")
def win64_stub():
    return built("win64", "src", "app", "setupstub.exe")


@pytest.fixture(scope="session")
def win32_stub():
    return built("win32", "src", "app", "setupstub.exe")


# The stubs every stub test runs on: id -> build preset.
STUBS = {"x64": "win64", "i686": "win32"}


@pytest.fixture(scope="session", params=sorted(STUBS))
def stub_id(request):
    """Each stub's id in turn: "i686" (PE32, the shipped one) or "x64" (PE32+)."""
    return request.param


@pytest.fixture(scope="session")
def stub(stub_id):
    """Each stub in turn (see stub_id)."""
    return built(STUBS[stub_id], "src", "app", "setupstub.exe")


@pytest.fixture(scope="session")
def other_stub(stub_id):
    """The stub of the other architecture."""
    other = next(name for name in STUBS if name != stub_id)
    return built(STUBS[other], "src", "app", "setupstub.exe")


@pytest.fixture(scope="session")
def setupkit_native():
    return built("native", "src", "tools", "setupkit", "setupkit")


@pytest.fixture(scope="session")
def setupkit_exe():
    return built("win64", "src", "tools", "setupkit", "setupkit.exe")


@pytest.fixture(scope="session")
def deb(tmp_path_factory):
    """The Debian package, built as a release does (scripts/package.sh), once for all
    workers: a second build would write the file again while others read it."""
    def build():
        result = subprocess.run(["bash", str(REPO / "scripts" / "package.sh")], cwd=REPO,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        assert result.returncode == 0, result.stdout + result.stderr
        return REPO / result.stdout.strip().splitlines()[-1]
    return once_per_run(tmp_path_factory, "deb", build)


@pytest.fixture(scope="session")
def installed(deb, tmp_path_factory):
    """The package unpacked into an empty root, as dpkg installs it under /."""
    root = tmp_path_factory.mktemp("root")
    result = subprocess.run(["dpkg", "-x", str(deb), str(root)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return root


@pytest.fixture(scope="session")
def wine():
    prefix = prefix_path("wineprefix")
    init_prefix(prefix)
    yield Wine(prefix, before_start=skip_unless_32bit_runs)
    stop_prefix(prefix)


@pytest.fixture(scope="session")
def xdisplay():
    """A private Xvfb display; message boxes only show (and block) with a display."""
    with xvfb_display() as display:
        yield display


class MessageBoxes:
    """Programs that show message boxes run in a Wine prefix of their own whose desktop
    was started on the X display: a desktop started without a display keeps its boxes
    off the display. A box is found by its title with xdotool, its texts are read with
    the probe program, and it is closed by pressing Return."""

    def __init__(self, wine, display, probe):
        self.wine = wine
        self.display = display
        self.probe = probe

    def start(self, exe, *args, cwd=None, env=None):
        return self.wine.start(exe, *args, cwd=cwd, display=self.display, env=env)

    def run(self, exe, *args, cwd=None, timeout=120, env=None):
        return self.wine.run(exe, *args, cwd=cwd, display=self.display, timeout=timeout, env=env)

    def _xdotool(self, *args, timeout=30):
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(["xdotool", *args], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)

    def wait_for(self, title, timeout=60):
        """Returns the X window id of the first window with this exact title."""
        result = self._xdotool("search", "--sync", "--name", f"^{title}$", timeout=timeout)
        ids = result.stdout.decode().split()
        assert ids, f"no window titled {title!r} appeared"
        return ids[0]

    def texts(self, title, env=None):
        # `env` gives the probe the locale in which a title beyond ASCII reaches it whole.
        result = self.run(self.probe, title, timeout=60, env=env)
        assert result.returncode == 0, f"no window titled {title!r} to read"
        # One "class|text" line per control; a text of several lines goes on in the lines
        # after it, which carry no class. Each line of a static text is an entry.
        texts, in_static = [], False
        for line in result.stdout.decode("utf-8", errors="replace").splitlines():
            control = re.match(r"^(\w+)\|(.*)$", line)
            if control:
                in_static = control.group(1) == "Static"
                if in_static:
                    texts.append(control.group(2))
            elif in_static:
                texts.append(line)
        return texts

    def close(self, window, process, timeout=30):
        deadline = time.time() + timeout
        while process.poll() is None and time.time() < deadline:
            self._xdotool("windowfocus", "--sync", window, timeout=10)
            self._xdotool("key", "Return", timeout=10)
            try:
                process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass
        assert process.poll() is not None, "the program did not end after its message box was closed"

    def expect(self, process, title, text, timeout=60, env=None):
        """Waits for the box, checks its text, closes it and waits for the program."""
        try:
            window = self.wait_for(title, timeout)
            texts = self.texts(title, env)
            assert text in texts, f"box {title!r} shows {texts!r}, expected {text!r}"
            self.close(window, process)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        return texts


@pytest.fixture(scope="session")
def message_boxes(xdisplay):
    probe = built("win64", "tests", "fixtures", "msgboxprobe.exe")
    prefix = prefix_path("wineprefix-gui")
    init_prefix(prefix, display=xdisplay)
    yield MessageBoxes(Wine(prefix, before_start=skip_unless_32bit_runs), xdisplay, probe)
    stop_prefix(prefix)


@pytest.fixture
def workdir(tmp_path):
    """A scratch folder that Wine sees under Z:."""
    yield tmp_path
    shutil.rmtree(tmp_path, ignore_errors=True)


I686_CASE = re.compile(r"[\[-]i686[\]-]")


def pytest_terminal_summary(terminalreporter):
    """The i686 stub's cases at the end: run and passed, or not run and why."""
    counts = {}
    for outcome in ("passed", "failed", "error", "skipped"):
        ids = {report.nodeid for report in terminalreporter.stats.get(outcome, [])
               if I686_CASE.search(report.nodeid)}
        counts[outcome] = len(ids)
    total = sum(counts.values())
    if not total:
        return
    terminalreporter.write_sep("=", "i686 stub")
    ran = counts["passed"] + counts["failed"] + counts["error"]
    terminalreporter.write_line(
        f"i686 cases: {counts['passed']} passed, {counts['failed']} failed, "
        f"{counts['error']} errors, {counts['skipped']} skipped")
    if I686_ROUTE["route"] == "none":
        terminalreporter.write_line(f"i686 stub NOT run: {I686_ROUTE['reason']}")
    elif ran:
        terminalreporter.write_line(
            f"i686 stub run under Wine ({I686_ROUTE['route']} route: {I686_ROUTE['reason']})")
