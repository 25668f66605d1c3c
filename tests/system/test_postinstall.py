"""The post-install actions under wine64, run by the test driver on a prepared base folder
the way install mode runs them once the installer program has ended: the ping list, the
browser start rule with its start result, the shortcut repair and the ping time limit.

Everything the installer program would leave behind is written by prepare_base, so the
same case tables can be run through a full install once the stub carries a sample
installer."""

import shutil
import subprocess
import time
import uuid
from pathlib import PureWindowsPath

import pefile
import pytest

from conftest import WINE, build_path, winpath
from pingserver import PingServer

FIXTURES = ("win64", "tests", "fixtures")


@pytest.fixture(scope="session")
def driver():
    path = build_path(*FIXTURES, "postinstalldriver.exe")
    assert path.is_file(), f"{path} is missing: build the win64 preset first"
    return path


@pytest.fixture(scope="session")
def browser_command():
    path = build_path(*FIXTURES, "samplebrowser.exe")
    assert path.is_file(), f"{path} is missing: build the win64 preset first"
    return lambda mode: f'"{winpath(path)}" {mode}'


@pytest.fixture
def server():
    srv = PingServer()
    yield srv
    srv.close()


def prepare_base(base, pings=None, line_end="\r\n", final_line_end=True, answer=None):
    """Leaves in the base folder what the installer program writes before it ends: the
    ping list "log.txt" (unless pings is None) and the answer file "StartCorvida.ini" with
    these keys of section config (unless answer is None)."""
    base.mkdir(parents=True, exist_ok=True)
    if pings is not None:
        text = line_end.join(pings) + (line_end if final_line_end and pings else "")
        (base / "log.txt").write_bytes(text.encode("latin-1"))
    if answer is not None:
        lines = ["[config]"] + [f"{key}={value}" for key, value in answer.items()]
        (base / "StartCorvida.ini").write_bytes(("\r\n".join(lines) + "\r\n").encode("latin-1"))
    return base


class DriverRun:
    """The driver started under wine with its output going to a file, not a pipe: the
    browser it starts, and Wine's helper processes, would hold a pipe open long after the
    driver has ended."""

    def __init__(self, wine, driver, base, *extra):
        self.output = base.parent / f"{base.name}.driver-output"
        with open(self.output, "wb") as out:
            self.process = subprocess.Popen([WINE, str(driver), winpath(base), *extra],
                                            env=wine.command_env(), stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.DEVNULL)

    def returned(self):
        return self.output.read_bytes().strip() == b"returned"

    def wait_returned(self, timeout):
        """Waits until the driver printed that the actions are over; False on time-out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.returned():
                return True
            if self.process.poll() is not None:
                return self.returned()
            time.sleep(0.05)
        return False

    def finish(self, timeout):
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        assert code == 0
        assert self.returned()


def run_post_install(wine, driver, base, timeout=90):
    DriverRun(wine, driver, base).finish(timeout)


# ---------------------------------------------------------------------------------------
# Pings and the start result

BROWSER_SETS_EVENT = "set 8000"  # sets the event, then runs on for 8 s
BROWSER_EXITS = "exit"
BROWSER_IDLES = "idle 14000"  # neither, for longer than the wait


def start_rule(browser_command, value):
    """The value of RunCorvidaPath: a sample browser mode in angle brackets, or as is."""
    if value.startswith("<") and value.endswith(">"):
        return browser_command(value[1:-1])
    return value


# label, RunCorvidaPath (None: no answer file), line end, final line end, suffix
PING_CASES = [
    ("browser sets the event", f"<{BROWSER_SETS_EVENT}>", "\r\n", True, "&css=1"),
    ("browser sets the event, LF", f"<{BROWSER_SETS_EVENT}>", "\n", True, "&css=1"),
    ("browser exits at once", f"<{BROWSER_EXITS}>", "\n", False, "&css=0"),
    ("no start asked", "NotStartCorvida", "\r\n", True, ""),
    ("no answer file", None, "\n", True, ""),
    ("other letter case is a command line that fails", "notstartcorvida", "\r\n", False, ""),
    ("empty command line fails", "", "\n", True, ""),
]


@pytest.mark.parametrize("label,run_path,line_end,final,suffix", PING_CASES,
                         ids=[case[0] for case in PING_CASES])
def test_pings_arrive_in_file_order_once_each(wine, driver, browser_command, server, workdir,
                                              label, run_path, line_end, final, suffix):
    # The empty line becomes a request that cannot be opened; the others still go out.
    pings = [server.url("/first?n=1"), "", server.url("/second?n=2"), server.url("/third?n=3")]
    answer = None if run_path is None else {"RunCorvidaPath": start_rule(browser_command, run_path)}
    base = prepare_base(workdir / "base", pings, line_end, final, answer)

    run_post_install(wine, driver, base)

    assert server.recorded() == [
        f"GET /first?n=1{suffix} HTTP/1.1",
        f"GET /second?n=2{suffix} HTTP/1.1",
        f"GET /third?n=3{suffix} HTTP/1.1",
    ]


def test_missing_ping_list_returns_at_once(wine, driver, workdir):
    base = prepare_base(workdir / "base", answer={"RunCorvidaPath": "NotStartCorvida"})
    started = time.monotonic()
    run_post_install(wine, driver, base)
    assert time.monotonic() - started < 8, "an empty ping list must not sit out the time limit"


def test_both_time_limits(wine, driver, browser_command, workdir):
    """The two 10 s waits, run side by side to keep the suite short: a browser that neither
    sets the event nor exits, and a server that never answers."""
    answering = PingServer()
    silent = PingServer(answer=False, hold=13.0)
    try:
        idle_base = prepare_base(
            workdir / "idle", [answering.url("/a?n=1"), answering.url("/b?n=2")],
            answer={"RunCorvidaPath": browser_command(BROWSER_IDLES)})
        silent_base = prepare_base(
            workdir / "silent", [silent.url("/one?n=1"), silent.url("/two?n=2"),
                                 silent.url("/three?n=3")],
            answer={"RunCorvidaPath": "NotStartCorvida"})

        idle_started = time.monotonic()
        idle_run = DriverRun(wine, driver, idle_base)
        # After it returns the driver stays 5 s longer: time enough for the held request
        # to be dropped at 13 s and for any later request to show up.
        silent_run = DriverRun(wine, driver, silent_base, "5000")

        assert silent_run.wait_returned(timeout=60)
        returned_at = time.monotonic()
        silent_run.finish(timeout=60)
        idle_run.finish(timeout=60)
        idle_took = time.monotonic() - idle_started

        assert silent.arrivals, "the first ping never reached the server"
        waited = returned_at - silent.arrivals[0]
        # The limit runs from the thread's start; loading WinINet and connecting come
        # before the first request arrives, hence the lower margin.
        assert 7.5 <= waited <= 13.5, f"returned {waited:.1f} s after the first ping began"
        # No request starts after the limit, even once the held one has failed.
        assert silent.recorded() == ["GET /one?n=1 HTTP/1.1"]

        assert answering.recorded() == ["GET /a?n=1&css=258 HTTP/1.1", "GET /b?n=2&css=258 HTTP/1.1"]
        assert 9.5 <= idle_took <= 30, f"the browser wait took {idle_took:.1f} s"
    finally:
        answering.close()
        silent.close()


# ---------------------------------------------------------------------------------------
# Shortcut repair

OLD_BROWSER = r"C:\Old\Bin\Corvida.exe"


class ShellLinks:
    """Shortcut files in the prefix's special folders, written and read back through the
    shell's link object by the helper program."""

    def __init__(self, wine, tool):
        self.wine = wine
        self.tool = tool
        lines = wine.run(tool, "folders").stdout.decode("latin-1").splitlines()
        assert len(lines) == 3, lines
        desktop, common, appdata = lines
        self.folders = {
            "desktop": desktop,
            "common": common,
            "quicklaunch": str(PureWindowsPath(appdata, "Microsoft", "Internet Explorer",
                                               "Quick Launch")),
        }
        # Wine links the user's desktop to the Linux home folder; the repair would then walk
        # all of it. A folder of its own keeps the walk inside the prefix.
        user_desktop = self.linux(desktop)
        if user_desktop.is_symlink():
            user_desktop.unlink()
        for folder in self.folders.values():
            self.linux(folder).mkdir(parents=True, exist_ok=True)

    def linux(self, windows_path):
        path = PureWindowsPath(windows_path)
        assert path.drive.upper() == "C:", windows_path
        return self.wine.prefix.joinpath("drive_c", *path.parts[1:])

    def make(self, path, target, workdir="", icon="", index=0, args="", desc=""):
        self.linux(path).parent.mkdir(parents=True, exist_ok=True)
        result = self.wine.run(self.tool, "make", path, target, workdir, icon, str(index), args, desc)
        assert result.returncode == 0, f"could not write {path}"

    def read(self, path):
        result = self.wine.run(self.tool, "read", path)
        assert result.returncode == 0, f"could not read {path}"
        target, workdir, icon, index, args, desc = result.stdout.decode("latin-1").rstrip("\r\n").split("|")
        return (target, workdir, icon, int(index), args, desc)


@pytest.fixture(scope="module")
def shell_links(wine):
    tool = build_path(*FIXTURES, "shelllinktool.exe")
    assert tool.is_file(), f"{tool} is missing: build the win64 preset first"
    return ShellLinks(wine, tool)


@pytest.fixture
def places(shell_links):
    """A fresh subfolder of each shortcut folder (and a desktop file name prefix), removed
    after the test."""
    tag = f"setupkit-{uuid.uuid4().hex[:8]}"
    made = {name: str(PureWindowsPath(folder, tag)) for name, folder in shell_links.folders.items()}
    made["desktop-top"] = str(PureWindowsPath(shell_links.folders["desktop"], tag + "-top.lnk"))
    yield made
    for name, folder in made.items():
        path = shell_links.linux(folder)
        if name == "desktop-top":
            path.unlink(missing_ok=True)
        else:
            shutil.rmtree(path, ignore_errors=True)


def link_in(places, place, *parts):
    return str(PureWindowsPath(places[place], *parts))


def test_repair_repoints_the_browsers_shortcuts(wine, driver, shell_links, places, workdir):
    links = {
        "top": (places["desktop-top"],
                (OLD_BROWSER, r"C:\Old\Bin", OLD_BROWSER, 0, "", ""),
                (r"D:\New\Bin\Corvida.exe", r"D:\New\Bin", r"D:\New\Bin\Corvida.exe", 0, "", "")),
        "deep loader": (link_in(places, "desktop", "a", "b", "loader.lnk"),
                        (r"C:\Old\Bin\CvAppLoader.exe", r"C:\Old\Bin", r"C:\Old\Bin\CvAppLoader.exe", 1, "-q", "Load"),
                        (r"D:\New\Bin\CvAppLoader.exe", r"C:\Old\Bin", r"C:\Old\Bin\CvAppLoader.exe", 1, "-q", "Load")),
        "upper-case extension": (link_in(places, "desktop", "UPPER.LNK"),
                                 (OLD_BROWSER, r"C:\Old\Bin", OLD_BROWSER, 0, "", ""),
                                 (OLD_BROWSER, r"C:\Old\Bin", OLD_BROWSER, 0, "", "")),
        "letter case": (link_in(places, "common", "browser.lnk"),
                        (r"c:\OLD\bin\corvida.EXE", "", "", 0, "", ""),
                        (r"D:\New\Bin\Corvida.exe", r"D:\New\Bin", "", 0, "", "")),
        "other program": (link_in(places, "common", "other.lnk"),
                          (r"C:\Other\app.exe", r"C:\Other", r"C:\Other\app.exe", 2, "/x", "Other"),
                          (r"C:\Other\app.exe", r"C:\Other", r"C:\Other\app.exe", 2, "/x", "Other")),
        "starter": (link_in(places, "quicklaunch", "start.lnk"),
                    (r"C:\Old\Bin\CvStart.exe", r"C:\Old", r"C:\Windows\System32\shell32.dll", 3, "", ""),
                    (r"D:\New\Bin\CvStart.exe", r"D:\New\Bin", r"D:\New\Bin\shell32.dll", 3, "", "")),
    }
    for path, before, _ in links.values():
        shell_links.make(path, *before)
    # Links back into folders being walked, with short names: without a guard the walk
    # branches at every level until paths reach 260 characters, which is never in practice.
    loops = shell_links.linux(places["desktop"])
    (loops / "x").symlink_to(".", target_is_directory=True)
    (loops / "y").symlink_to(".", target_is_directory=True)
    (loops / "a" / "up").symlink_to("..", target_is_directory=True)

    base = prepare_base(workdir / "base", answer={"RunCorvidaPath": "NotStartCorvida",
                                                  "csf": "D:\\New\\;C:\\Old\\"})
    run_post_install(wine, driver, base, timeout=60)

    for label, (path, _, after) in links.items():
        assert shell_links.read(path) == after, label


def test_repaired_shortcut_reads_the_same_from_outside(wine, driver, shell_links, places, workdir):
    path = places["desktop-top"]
    shell_links.make(path, OLD_BROWSER, r"C:\Old\Bin", OLD_BROWSER)
    base = prepare_base(workdir / "base", answer={"csf": "D:\\New;C:\\Old"})
    run_post_install(wine, driver, base)
    info = subprocess.run(["lnkinfo", str(shell_links.linux(path))], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=30).stdout.decode("latin-1")
    assert r"D:\New\Bin\Corvida.exe" in info, info
    assert OLD_BROWSER not in info, info


# label, answer keys besides a valid csf (or with their own csf), repaired?
RULE_CASES = [
    ("rule without trailing backslashes", {"csf": "D:\\New;C:\\Old"}, True),
    ("browser started and ended", {"RunCorvidaPath": f"<{BROWSER_EXITS}>"}, True),
    ("no new folder", {"csf": ";C:\\Old\\"}, False),
    ("no previous folder", {"csf": "D:\\New\\;"}, False),
    ("only the separator", {"csf": ";"}, False),
    ("no separator", {"csf": "D:\\New\\"}, False),
    ("previous folder keeps a further separator", {"csf": "D:\\New\\;C:\\Old\\;X"}, False),
    ("other letter case of no-start fails to start", {"RunCorvidaPath": "notstartcorvida"}, False),
    ("empty command line fails to start", {"RunCorvidaPath": ""}, False),
]


@pytest.mark.parametrize("label,keys,repaired", RULE_CASES, ids=[case[0] for case in RULE_CASES])
def test_repair_rule_and_start_outcome(wine, driver, browser_command, shell_links, places,
                                       workdir, label, keys, repaired):
    path = places["desktop-top"]
    shell_links.make(path, OLD_BROWSER, r"C:\Old\Bin", OLD_BROWSER)
    answer = {"csf": "D:\\New\\;C:\\Old\\"}
    answer.update({key: start_rule(browser_command, value) for key, value in keys.items()})
    base = prepare_base(workdir / "base", answer=answer)

    run_post_install(wine, driver, base)

    expected = ((r"D:\New\Bin\Corvida.exe", r"D:\New\Bin", r"D:\New\Bin\Corvida.exe", 0, "", "")
                if repaired else (OLD_BROWSER, r"C:\Old\Bin", OLD_BROWSER, 0, "", ""))
    assert shell_links.read(path) == expected


def test_network_library_is_loaded_at_run_time_only(driver):
    """The driver links the post-install actions as the stub does: WinINet must not be in
    its import table, so that it is never looked up beside the program."""
    pe = pefile.PE(str(driver), fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    dlls = {entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    assert "ole32.dll" in dlls, dlls  # the shell link calls are linked statically
    assert "wininet.dll" not in dlls, dlls
