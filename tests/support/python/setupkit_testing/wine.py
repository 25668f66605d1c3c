"""Wine for the tests, the demo and the benchmarks: every program starts through
scripts/wine.sh (which knows how 32-bit programs run on this machine), in a prefix that
scripts/wine-prefix.sh makes and stops, optionally on a private Xvfb display."""

import contextlib
import os
import subprocess
import time
from pathlib import Path, PureWindowsPath

from .paths import REPO

WINE = str(REPO / "scripts" / "wine.sh")
WINE_PREFIX_SCRIPT = str(REPO / "scripts" / "wine-prefix.sh")
WINESERVER = "/usr/lib/wine/wineserver64"

_QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wine_env(prefix, display=None, base=None):
    """The environment of a Wine program in prefix: quiet, without Mono and Gecko, and on
    the given X display or on none."""
    env = dict(os.environ if base is None else base)
    env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    if display is not None:
        env["DISPLAY"] = display
    return env


def init_prefix(prefix, display=None):
    """Makes the prefix once and starts its server (scripts/wine-prefix.sh init); with a
    display, the prefix's desktop starts on it, so that its windows show there."""
    env = dict(os.environ, DISPLAY=display) if display is not None else None
    subprocess.run([WINE_PREFIX_SCRIPT, "init", str(prefix)], check=True, env=env, **_QUIET)


def stop_prefix(prefix):
    """Ends the prefix's server and every program in it."""
    subprocess.run([WINE_PREFIX_SCRIPT, "stop", str(prefix)], check=False, **_QUIET)


@contextlib.contextmanager
def running_prefix(prefix, display=None):
    """A started prefix as a Wine, stopped at the end."""
    init_prefix(prefix, display)
    try:
        yield Wine(prefix, display)
    finally:
        stop_prefix(prefix)


class Wine:
    """Windows programs in one prefix. `before_start` is called with each program before
    it starts (the tests skip 32-bit programs there where none can run)."""

    def __init__(self, prefix, display=None, before_start=None):
        self.prefix = Path(prefix)
        self.display = display
        self.env = wine_env(self.prefix, display)
        self.before_start = before_start

    def command_env(self, display=None, extra=None):
        env = dict(self.env)
        if display is not None:
            env["DISPLAY"] = display
        if extra:
            env.update(extra)
        return env

    def run(self, exe, *args, cwd=None, timeout=120, display=None, env=None, capture=True):
        """Runs a Windows program to its end; returns the CompletedProcess (bytes). Without
        capture its streams go nowhere: a program it starts may hold pipes open after it."""
        if self.before_start is not None:
            self.before_start(exe)
        streams = subprocess.PIPE if capture else subprocess.DEVNULL
        return subprocess.run([WINE, str(exe), *map(str, args)], cwd=cwd,
                              env=self.command_env(display, env), stdin=subprocess.DEVNULL,
                              stdout=streams, stderr=streams, timeout=timeout)

    def start(self, exe, *args, cwd=None, display=None, env=None, stdout=subprocess.PIPE,
              stderr=subprocess.PIPE):
        """Starts a Windows program; returns the Popen. Output that must outlive the program
        (a program it starts may hold pipes open) goes to files or nowhere instead."""
        if self.before_start is not None:
            self.before_start(exe)
        return subprocess.Popen([WINE, str(exe), *map(str, args)], cwd=cwd,
                                env=self.command_env(display, env), stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=stderr)

    def linux(self, windows_path):
        """The Linux path of a path on the prefix's C: drive."""
        path = PureWindowsPath(windows_path)
        assert path.drive.upper() == "C:", windows_path
        return self.prefix.joinpath("drive_c", *path.parts[1:])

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


def _start_xvfb(number):
    """Starts Xvfb on display number; returns its process once it serves the display, or
    None when the number is taken. Xvfb writes the number to the pipe when it is ready and
    ends without writing when another server holds the display, which a look at the lock
    files cannot tell for sure while another test session starts one at the same time."""
    read_end, write_end = os.pipe()
    try:
        proc = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", str(write_end), "-screen",
                                 "0", "1024x768x24", "-nolisten", "tcp"],
                                pass_fds=(write_end,), **_QUIET)
    finally:
        os.close(write_end)
    with os.fdopen(read_end, "rb") as ready:
        said = ready.readline().strip()
    if said == str(number).encode():
        return proc
    proc.kill()
    proc.wait(timeout=10)
    return None


@contextlib.contextmanager
def xvfb_display(first=90):
    """A private Xvfb display (":N", the first free number from `first`), ended at the end;
    message boxes only show (and block) with a display."""
    for number in range(first, 200):
        if Path(f"/tmp/.X{number}-lock").exists() or Path(f"/tmp/.X11-unix/X{number}").exists():
            continue
        proc = _start_xvfb(number)
        if proc is not None:
            break
    else:
        raise RuntimeError("no free X display number")
    display = f":{number}"
    try:
        deadline = time.time() + 20
        # Wine's first program on a display that does not answer yet leaves its desktop
        # without windows for a while.
        env = dict(os.environ, DISPLAY=display)
        while subprocess.run(["xdotool", "getdisplaygeometry"], env=env, **_QUIET).returncode != 0:
            if proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("Xvfb did not start")
            time.sleep(0.1)
        yield display
    finally:
        proc.terminate()
        proc.wait(timeout=10)
