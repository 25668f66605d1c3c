"""Shared fixtures of the system tests: build folders, a Wine prefix, an X display and
message boxes. The tests run both stubs, the shipped i686 one and its x64 twin, under
Wine and read files with pefile. How 32-bit programs run here is build/i686-route
(scripts/i686-setup.sh); where it has none, every test that would run a 32-bit program is
skipped with the reason, and the summary says so in its last lines."""

import os
import re
import shutil
import struct
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("SETUPKIT_BUILD_ROOT", REPO / "build"))
# Every Wine start goes through the launcher, which knows the machine's 32-bit route.
WINE = str(REPO / "scripts" / "wine.sh")
WINESERVER = "/usr/lib/wine/wineserver64"
I386 = 0x14C


def read_i686_route():
    values = {"route": "none", "reason": "build/i686-route is missing: run scripts/setup.sh"}
    path = Path(os.environ.get("SETUPKIT_I686_ROUTE_FILE", REPO / "build" / "i686-route"))
    if path.is_file():
        for line in path.read_text().splitlines():
            key, _, value = line.partition("=")
            values[key] = value
    return values


I686_ROUTE = read_i686_route()


def pe_machine(path):
    """The machine word of a PE file's header, or None for anything else."""
    try:
        with open(path, "rb") as f:
            head = f.read(0x400)
        offset, = struct.unpack_from("<I", head, 0x3C)
        if head[offset:offset + 4] != b"PE\0\0":
            return None
        return struct.unpack_from("<H", head, offset + 4)[0]
    except (OSError, struct.error):
        return None


def skip_unless_32bit_runs(exe):
    if I686_ROUTE["route"] == "none" and pe_machine(exe) == I386:
        pytest.skip(f"i686 stub not run: {I686_ROUTE['reason']}")


def build_path(preset, *parts):
    return BUILD / preset / Path(*parts)


def built(preset, *parts):
    """A program of a build, which must have been built."""
    path = build_path(preset, *parts)
    assert path.is_file(), f"{path} is missing: build the {preset} preset first"
    return path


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


def winpath(path):
    """The Windows path under which Wine's Z: drive shows a Linux path."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class Wine:
    def __init__(self, prefix, display=None):
        self.prefix = Path(prefix)
        self.display = display
        self.env = dict(os.environ)
        self.env.update(
            WINEPREFIX=str(self.prefix),
            WINEDEBUG="-all",
            WINEDLLOVERRIDES="mscoree,mshtml=",
        )
        self.env.pop("DISPLAY", None)

    def command_env(self, display=None, extra=None):
        env = dict(self.env)
        if display is not None:
            env["DISPLAY"] = display
        if extra:
            env.update(extra)
        return env

    def run(self, exe, *args, cwd=None, timeout=120, display=None, env=None):
        """Runs a Windows program to its end; returns the CompletedProcess (bytes)."""
        skip_unless_32bit_runs(exe)
        return subprocess.run(
            [WINE, str(exe), *args],
            cwd=cwd,
            env=self.command_env(display, env),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            timeout=timeout,
        )

    def start(self, exe, *args, cwd=None, display=None, env=None):
        skip_unless_32bit_runs(exe)
        return subprocess.Popen(
            [WINE, str(exe), *args],
            cwd=cwd,
            env=self.command_env(display, env),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )

    def user_temp(self):
        """The Wine user's temporary folder, as a Linux path."""
        users = self.prefix / "drive_c" / "users"
        for user in users.iterdir():
            if user.name == "Public":
                continue
            for temp in (user / "Temp", user / "AppData" / "Local" / "Temp"):
                if temp.is_dir():
                    return temp
        raise AssertionError("no user temporary folder in the Wine prefix")


@pytest.fixture(scope="session")
def wine(tmp_path_factory):
    prefix = build_path("system-tests", "wineprefix")
    script = REPO / "scripts" / "wine-prefix.sh"
    subprocess.run([str(script), "init", str(prefix)], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    yield Wine(prefix)
    subprocess.run([str(script), "stop", str(prefix)], check=False,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _free_display():
    for number in range(90, 200):
        if not Path(f"/tmp/.X{number}-lock").exists() and not Path(f"/tmp/.X11-unix/X{number}").exists():
            return number
    raise RuntimeError("no free X display number")


@pytest.fixture(scope="session")
def xdisplay():
    """A private Xvfb display; message boxes only show (and block) with a display."""
    number = _free_display()
    proc = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    display = f":{number}"
    deadline = time.time() + 20
    # The socket appears before the server answers; Wine's first program on a display
    # that does not answer yet leaves its desktop without windows for a while.
    env = dict(os.environ, DISPLAY=display)
    while subprocess.run(["xdotool", "getdisplaygeometry"], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        if proc.poll() is not None or time.time() > deadline:
            raise RuntimeError("Xvfb did not start")
        time.sleep(0.1)
    yield display
    proc.terminate()
    proc.wait(timeout=10)


class MessageBoxes:
    """Programs that show message boxes run in a Wine prefix of their own whose desktop
    was started on the X display: a desktop started without a display keeps its boxes
    off the display. A box is found by its title with xdotool, its texts are read with
    the probe program, and it is closed by pressing Return."""

    def __init__(self, wine, display, probe):
        self.wine = wine
        self.display = display
        self.probe = probe

    def start(self, exe, *args, cwd=None):
        return self.wine.start(exe, *args, cwd=cwd, display=self.display)

    def run(self, exe, *args, cwd=None, timeout=120):
        return self.wine.run(exe, *args, cwd=cwd, display=self.display, timeout=timeout)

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

    def texts(self, title):
        result = self.run(self.probe, title, timeout=60)
        assert result.returncode == 0, f"no window titled {title!r} to read"
        lines = result.stdout.decode("latin-1").splitlines()
        return [line.split("|", 1)[1] for line in lines if line.startswith("Static|")]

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

    def expect(self, process, title, text, timeout=60):
        """Waits for the box, checks its text, closes it and waits for the program."""
        try:
            window = self.wait_for(title, timeout)
            texts = self.texts(title)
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
    prefix = build_path("system-tests", "wineprefix-gui")
    script = REPO / "scripts" / "wine-prefix.sh"
    env = dict(os.environ, DISPLAY=xdisplay)
    subprocess.run([str(script), "init", str(prefix)], check=True, env=env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    yield MessageBoxes(Wine(prefix), xdisplay, probe)
    subprocess.run([str(script), "stop", str(prefix)], check=False,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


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
