"""The post-install actions under Wine, for both stubs: the ping list, the browser start
rule with its start result, the shortcut repair and the ping time limit.

Most cases are full install runs: an installer made by the stub's own make mode, whose
sample installer leaves "StartCorvida.ini" and "log.txt" in the base folder before it
ends, so that install mode runs the actions and then removes the folder. The detailed
repair-rule table and what only a process that lives on can show run through the test
driver (built for the stub's architecture) on a base folder written by prepare_base."""

import os
import re
import shutil
import subprocess
import threading
import time
import uuid
from pathlib import Path, PureWindowsPath

import pefile
import pytest

from conftest import STUBS
from setupkit_testing.installers import (make_installer, pack, read_report, write_installer_tree,
                                         write_product_tree)
from setupkit_testing.paths import built, winpath
from setupkit_testing.pingserver import PingServer

FIXTURES = ("win64", "tests", "fixtures")


@pytest.fixture(scope="session")
def driver(stub_id):
    """The actions linked into a program of the stub's architecture."""
    return built(STUBS[stub_id], "tests", "fixtures", "postinstalldriver.exe")


@pytest.fixture(scope="session")
def browser_command(tmp_path_factory):
    """The RunCorvidaPath value that starts the sample browser in a mode. The browser is a
    copy in a folder of its own, with a blank in its path, outside every base folder: the
    run deletes its base folder while the browser may still be running."""
    source = built(*FIXTURES, "samplebrowser.exe")
    folder = tmp_path_factory.mktemp("browser") / "Corvida Browser"
    folder.mkdir()
    path = folder / "Corvida.exe"
    shutil.copy(source, path)
    return lambda mode: f'"{winpath(path)}" {mode}'


@pytest.fixture
def server():
    srv = PingServer()
    yield srv
    srv.close()


def ping_list_bytes(pings, line_end="\r\n", final_line_end=True):
    """The ping list "log.txt" as the installer program writes it."""
    return (line_end.join(pings) + (line_end if final_line_end and pings else "")).encode("latin-1")


def answer_bytes(answer):
    """The answer file "StartCorvida.ini" with these keys of section config."""
    lines = ["[config]"] + [f"{key}={value}" for key, value in answer.items()]
    return ("\r\n".join(lines) + "\r\n").encode("latin-1")


def prepare_base(base, pings=None, line_end="\r\n", final_line_end=True, answer=None):
    """Leaves in the base folder what the installer program writes before it ends: the
    ping list (unless pings is None) and the answer file (unless answer is None)."""
    base.mkdir(parents=True, exist_ok=True)
    if pings is not None:
        (base / "log.txt").write_bytes(ping_list_bytes(pings, line_end, final_line_end))
    if answer is not None:
        (base / "StartCorvida.ini").write_bytes(answer_bytes(answer))
    return base


class DriverRun:
    """The driver started under wine with its output going to a file, not a pipe: the
    browser it starts, and Wine's helper processes, would hold a pipe open long after the
    driver has ended."""

    def __init__(self, wine, driver, base, *extra):
        self.output = base.parent / f"{base.name}.driver-output"
        self.errors = base.parent / f"{base.name}.driver-errors"
        with open(self.output, "wb") as out, open(self.errors, "wb") as err:
            self.process = wine.start(driver, winpath(base), *extra, stdout=out, stderr=err)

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
        assert code == 0, f"driver exit code {code}: {self.errors.read_bytes()[-2000:]!r}"
        assert self.returned()


def run_post_install(wine, driver, base, timeout=90):
    DriverRun(wine, driver, base).finish(timeout)


@pytest.fixture(scope="module")
def small_product(tmp_path_factory):
    """A few product files: the runs here are about what follows the installer."""
    root = tmp_path_factory.mktemp("product")
    return pack(write_product_tree(root / "tree", files=6, size=8192), root / "product.pkg")


def build_installer(wine, stub, product, folder, pings=None, answer=None, line_end="\r\n",
                    final_line_end=True):
    """An installer whose sample installer leaves the ping list and the answer file (each
    unless None) in the base folder, and records how it ran in folder/report.txt."""
    tree = write_installer_tree(
        folder / "init-tree", report=folder / "report.txt",
        pings=None if pings is None else ping_list_bytes(pings, line_end, final_line_end),
        answer=None if answer is None else answer_bytes(answer))
    init = pack(tree, folder / "init.pkg")
    return make_installer(wine, stub, folder / "setup.exe", init=init, packet=product)


class InstallRun:
    """An install run of a built installer under wine, started at once; the time it ends is
    taken by a thread of its own, so that runs side by side are timed each. Its output goes
    nowhere: the browser it starts would hold a pipe open long after the stub has ended."""

    def __init__(self, wine, setup, *args):
        self.wine = wine
        self.report = setup.parent / "report.txt"
        self.code = None
        self.ended = None
        self.started = time.monotonic()
        self.process = wine.start(setup, *args, cwd=setup.parent, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self._waiter = threading.Thread(target=self._wait, daemon=True)
        self._waiter.start()

    def _wait(self):
        self.code = self.process.wait()
        self.ended = time.monotonic()

    def finish(self, timeout=90, base_removed=True):
        """Waits for the stub, checks that the installer ran and (unless told otherwise)
        that the base folder is gone, and returns how long the run took."""
        self._waiter.join(timeout)
        if self._waiter.is_alive():
            self.process.kill()
            self._waiter.join()
            raise AssertionError(f"the install run did not end within {timeout} s")
        assert self.code == 0
        base = self.base_folder()
        assert not (base_removed and base.exists()), f"the base folder {base} outlived the run"
        return self.ended - self.started

    def base_folder(self):
        """The parent of the installer's working folder, as a Linux path."""
        cwd = PureWindowsPath(read_report(self.report)["cwd"])
        assert cwd.name.lower() == "install_data", cwd
        if cwd.drive.upper() == "Z:":  # named by -out:, or the current folder
            return Path("/", *cwd.parent.parts[1:])
        # Install mode's own choice: Temp_<tick> in the user's temporary folder.
        assert re.fullmatch(r"Temp_-?\d+", cwd.parent.name), cwd
        return self.wine.user_temp() / cwd.parent.name


OLD_BROWSER = r"C:\Old\Bin\Corvida.exe"
MOVE_RULE = "D:\\New\\;C:\\Old\\"
OLD_LINK = (OLD_BROWSER, r"C:\Old\Bin", OLD_BROWSER, 0, "", "")
NEW_LINK = (r"D:\New\Bin\Corvida.exe", r"D:\New\Bin", r"D:\New\Bin\Corvida.exe", 0, "", "")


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
        return self.wine.linux(windows_path)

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
    return ShellLinks(wine, built(*FIXTURES, "shelllinktool.exe"))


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


# label, RunCorvidaPath (None: no answer file), line end, final line end, suffix, repaired?
PING_CASES = [
    ("browser sets the event", f"<{BROWSER_SETS_EVENT}>", "\r\n", True, "&css=1", True),
    ("browser sets the event, LF", f"<{BROWSER_SETS_EVENT}>", "\n", False, "&css=1", True),
    ("browser exits at once", f"<{BROWSER_EXITS}>", "\n", True, "&css=0", True),
    ("no start asked", "NotStartCorvida", "\r\n", False, "", True),
    ("no answer file", None, "\n", True, "", False),
    ("other letter case is a command line that fails", "notStartCorvida", "\r\n", True, "", False),
    ("empty command line fails", "", "\n", False, "", False),
]


@pytest.mark.parametrize("label,run_path,line_end,final,suffix,repaired", PING_CASES,
                         ids=[case[0] for case in PING_CASES])
def test_install_run_pings_in_file_order_once_each(wine, stub, small_product,
                                                   browser_command, server, shell_links,
                                                   places, workdir, label, run_path, line_end,
                                                   final, suffix, repaired):
    """Full runs into install mode's own Temp_<tick> folder. The answer file also asks to
    repoint a desktop shortcut: that happens when no start was asked for or after a start,
    never after a start that failed."""
    # The empty line becomes a request that cannot be opened; the others still go out.
    pings = [server.url("/first?n=1"), "", server.url("/second?n=2"), server.url("/third?n=3")]
    answer = None if run_path is None else {"RunCorvidaPath": start_rule(browser_command, run_path),
                                            "csf": MOVE_RULE}
    shell_links.make(places["desktop-top"], *OLD_LINK)
    setup = build_installer(wine, stub, small_product, workdir, pings, answer, line_end, final)

    InstallRun(wine, setup).finish()

    assert server.recorded() == [
        f"GET /first?n=1{suffix} HTTP/1.1",
        f"GET /second?n=2{suffix} HTTP/1.1",
        f"GET /third?n=3{suffix} HTTP/1.1",
    ]
    assert shell_links.read(places["desktop-top"]) == (NEW_LINK if repaired else OLD_LINK)


def test_install_run_into_the_current_folder(wine, stub, small_product, browser_command,
                                             server, workdir):
    """-out without a value makes the current folder the base folder: the installer leaves
    both files there, and both are read from there. What the run added goes again; what
    the folder held stays."""
    pings = [server.url("/one?n=1"), server.url("/two?n=2")]
    setup = build_installer(wine, stub, small_product, workdir, pings,
                            {"RunCorvidaPath": browser_command(BROWSER_EXITS)})
    held = [path.name for path in workdir.iterdir()]

    InstallRun(wine, setup, "-out").finish(base_removed=False)

    assert server.recorded() == ["GET /one?n=1&css=0 HTTP/1.1", "GET /two?n=2&css=0 HTTP/1.1"]
    assert sorted(path.name for path in workdir.iterdir()) == sorted(held + ["report.txt"])


def test_missing_ping_list_returns_at_once(wine, driver, workdir):
    base = prepare_base(workdir / "base", answer={"RunCorvidaPath": "NotStartCorvida"})
    started = time.monotonic()
    run_post_install(wine, driver, base)
    assert time.monotonic() - started < 8, "an empty ping list must not sit out the time limit"


def test_time_limits(wine, stub, small_product, driver, browser_command, shell_links,
                     places, workdir):
    """The two 10 s waits, three runs side by side to keep the suite short:
    - a full run whose browser neither sets the event nor exits: the pings carry &css=258
      and the shortcut was repaired while the browser came up;
    - a full run whose server never answers: the stub ends about 10 s after the ping began,
      with the base folder removed, although the abandoned request is still open;
    - the driver with a server that never answers, alive for a while after the actions
      returned: no request starts after the limit, which only a process that lives on
      can show."""
    answering = PingServer()
    # Held far beyond the limit: a stub whose exit waited for the request would show.
    silent = PingServer(answer=False, hold=30.0)
    # Dropped while the driver still lives: a thread that went on would send the next one.
    dropping = PingServer(answer=False, hold=13.0)
    try:
        shell_links.make(places["desktop-top"], *OLD_LINK)
        idle_setup = build_installer(
            wine, stub, small_product, workdir / "idle",
            [answering.url("/a?n=1"), answering.url("/b?n=2")],
            {"RunCorvidaPath": browser_command(BROWSER_IDLES), "csf": MOVE_RULE})
        silent_setup = build_installer(
            wine, stub, small_product, workdir / "silent",
            [silent.url("/one?n=1"), silent.url("/two?n=2"), silent.url("/three?n=3")],
            {"RunCorvidaPath": "NotStartCorvida"})
        dropping_base = prepare_base(
            workdir / "driver", [dropping.url("/one?n=1"), dropping.url("/two?n=2")],
            answer={"RunCorvidaPath": "NotStartCorvida"})

        idle_run = InstallRun(wine, idle_setup, f"-out:{winpath(workdir / 'idle' / 'base')}")
        # After it returns the driver stays 5 s longer: time enough for the held request
        # to be dropped at 13 s and for any later request to show up.
        driver_run = DriverRun(wine, driver, dropping_base, "5000")

        assert driver_run.wait_returned(timeout=60)
        returned_at = time.monotonic()
        driver_run.finish(timeout=60)
        idle_took = idle_run.finish(timeout=60)
        # Install runs do not overlap (a second one would end at once, with 1618): the
        # silent run starts once the idle one has ended; its time is taken from its first
        # ping.
        silent_run = InstallRun(wine, silent_setup, f"-out:{winpath(workdir / 'silent' / 'base')}")
        silent_run.finish(timeout=90)

        # The limit runs from the thread's start; loading WinINet and connecting come
        # before the first request arrives, hence the lower margins.
        assert silent.arrivals, "the first ping never reached the server"
        waited = silent_run.ended - silent.arrivals[0]
        assert 7.5 <= waited <= 14.5, f"the stub ended {waited:.1f} s after the first ping began"
        assert silent.recorded() == ["GET /one?n=1 HTTP/1.1"]

        assert dropping.arrivals, "the driver's first ping never reached the server"
        waited = returned_at - dropping.arrivals[0]
        assert 7.5 <= waited <= 13.5, f"returned {waited:.1f} s after the first ping began"
        # No request starts after the limit, even once the held one has failed.
        assert dropping.recorded() == ["GET /one?n=1 HTTP/1.1"]

        assert answering.recorded() == ["GET /a?n=1&css=258 HTTP/1.1", "GET /b?n=2&css=258 HTTP/1.1"]
        # The browser wait comes after extraction, the installer and the repair.
        assert 9.5 <= idle_took <= 30, f"the run with the idle browser took {idle_took:.1f} s"
        assert shell_links.read(places["desktop-top"]) == NEW_LINK
    finally:
        answering.close()
        silent.close()
        dropping.close()


# ---------------------------------------------------------------------------------------
# Shortcut repair


def test_install_run_repoints_the_browsers_shortcuts(wine, stub, small_product, shell_links,
                                                     places, workdir):
    """A full run into a base folder named by -out:, without a trailing backslash."""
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

    setup = build_installer(wine, stub, small_product, workdir,
                            answer={"RunCorvidaPath": "NotStartCorvida", "csf": MOVE_RULE})
    InstallRun(wine, setup, f"-out:{winpath(workdir / 'base')}").finish()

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


def test_shortcuts_no_rule_matches_keep_their_bytes(wine, driver, shell_links, places, workdir):
    """Other programs' shortcuts, and files that only carry the extension, are never
    written: neither their bytes nor their write time change."""
    shell_links.make(link_in(places, "desktop", "other.lnk"),
                     r"C:\Other\app.exe", r"C:\Other", r"C:\Other\app.exe", 2, "/x", "Other")
    shell_links.make(link_in(places, "common", "updater.lnk"), r"C:\Old\Bin\Updater.exe", r"C:\Old\Bin")
    junk = shell_links.linux(link_in(places, "quicklaunch", "junk.lnk"))
    junk.parent.mkdir(parents=True, exist_ok=True)
    junk.write_bytes(b"L\0\0\0 not a whole shell link")
    files = [shell_links.linux(link_in(places, "desktop", "other.lnk")),
             shell_links.linux(link_in(places, "common", "updater.lnk")), junk]
    before = {}
    for path in files:
        os.utime(path, ns=(500_000_000_000_000_000, 500_000_000_000_000_000))
        before[path] = (path.read_bytes(), path.stat().st_mtime_ns)

    run_post_install(wine, driver, prepare_base(workdir / "base", answer={"csf": MOVE_RULE}))

    for path in files:
        assert (path.read_bytes(), path.stat().st_mtime_ns) == before[path], path.name


def test_diamond_chain_of_folder_links_is_walked_once(wine, driver, shell_links, places, workdir):
    """Every level holds two links to the next one: walking each path would take 2**levels
    folder visits; walking each folder once reaches the shortcut at the bottom at once."""
    levels = 18
    top = shell_links.linux(places["desktop"])
    chain = [top / f"d{level}" for level in range(levels + 1)]
    for folder in chain:
        folder.mkdir(parents=True)
    for upper, lower in zip(chain, chain[1:]):
        for name in ("l", "r"):
            os.symlink(lower, upper / name, target_is_directory=True)
    bottom = link_in(places, "desktop", f"d{levels}", "browser.lnk")
    shell_links.make(bottom, *OLD_LINK)

    # A hang detector, not a speed goal: the doubling walk runs for hours.
    run_post_install(wine, driver, prepare_base(workdir / "base", answer={"csf": MOVE_RULE}),
                     timeout=60)

    assert shell_links.read(bottom) == NEW_LINK


# label, csf, repaired? Through the driver: every rule in a full run would cost an
# installer each and show nothing more.
RULE_CASES = [
    ("rule without trailing backslashes", "D:\\New;C:\\Old", True),
    ("no new folder", ";C:\\Old\\", False),
    ("no previous folder", "D:\\New\\;", False),
    ("only the separator", ";", False),
    ("no separator", "D:\\New\\", False),
    ("previous folder keeps a further separator", "D:\\New\\;C:\\Old\\;X", False),
]


@pytest.mark.parametrize("label,rule,repaired", RULE_CASES, ids=[case[0] for case in RULE_CASES])
def test_repair_rule(wine, driver, shell_links, places, workdir, label, rule, repaired):
    path = places["desktop-top"]
    shell_links.make(path, *OLD_LINK)
    base = prepare_base(workdir / "base", answer={"RunCorvidaPath": "NotStartCorvida", "csf": rule})

    run_post_install(wine, driver, base)

    assert shell_links.read(path) == (NEW_LINK if repaired else OLD_LINK)


def test_network_library_is_loaded_at_run_time_only(driver):
    """The driver links the post-install actions as the stub does: WinINet must not be in
    its import table, so that it is never looked up beside the program."""
    pe = pefile.PE(str(driver), fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    dlls = {entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    assert "ole32.dll" in dlls, dlls  # the shell link calls are linked statically
    assert "wininet.dll" not in dlls, dlls


# ---------------------------------------------------------------------------------------
# Which program the browser start rule starts


@pytest.fixture
def planted(workdir, driver):
    """The real browsers and the decoys someone planted where a careless reading of the
    value would find them, all copies of the sample browser, which notes each start:
    - apps\\Program Files\\X\\browser.exe, and beside "Program Files" the decoys Program
      (no extension) and Program.exe, where the blank cuts the unquoted path;
    - pathdir\\pathbrowser.exe, in a folder that PATH names;
    - pathbrowser.exe and cwdonly.exe in the current folder, and pathbrowser.exe beside the
      driver in its own (download) folder, which PATH names too."""
    source = built(*FIXTURES, "samplebrowser.exe")
    real = workdir / "apps" / "Program Files" / "X" / "browser.exe"
    path_real = workdir / "pathdir" / "pathbrowser.exe"
    cwd = workdir / "cwd"
    downloads = workdir / "downloads"
    decoys = [workdir / "apps" / "Program", workdir / "apps" / "Program.exe",
              cwd / "pathbrowser.exe", cwd / "cwdonly.exe", downloads / "pathbrowser.exe"]
    for target in [real, path_real] + decoys:
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(source, target)
    shutil.copy(driver, downloads / driver.name)
    return {"apps": winpath(workdir / "apps"), "real": real, "path_real": path_real,
            "cwd": cwd, "driver": downloads / driver.name,
            "path": f"{winpath(downloads)};{winpath(workdir / 'pathdir')}"}


# label, RunCorvidaPath ("{apps}" is the Windows path of the apps folder), which copy starts
# ("real", "path_real" or None), and the command line it gets
BROWSER_VALUES = [
    ("unquoted with blanks and arguments", "{apps}\\Program Files\\X\\browser.exe exit",
     "real", '"{apps}\\Program Files\\X\\browser.exe" exit'),
    ("unquoted, the program missing: no decoy starts",
     "{apps}\\Program Files\\Y\\browser.exe exit", None, None),
    ("quoted part and arguments", '"{apps}\\Program Files\\X\\browser.exe" exit', "real",
     '"{apps}\\Program Files\\X\\browser.exe" exit'),
    ("single quotes around the whole value", "'{apps}\\Program Files\\X\\browser.exe'", "real",
     '"{apps}\\Program Files\\X\\browser.exe"'),
    ("single quotes around NotStartCorvida", "'NotStartCorvida'", None, None),
    ("bare name from PATH, not the current or download folder", "pathbrowser.exe exit",
     "path_real", '"pathbrowser.exe" exit'),
    ("bare name only in the current folder", "cwdonly exit", None, None),
]
I686_VALUES = {"unquoted with blanks and arguments",
               "bare name from PATH, not the current or download folder"}


@pytest.mark.parametrize("label,value,starts,command_line", BROWSER_VALUES,
                         ids=[case[0] for case in BROWSER_VALUES])
def test_browser_start_rule_starts_what_the_value_names(wine, stub_id, planted, workdir, label,
                                                        value, starts, command_line):
    if stub_id == "i686" and label not in I686_VALUES:
        pytest.skip("the i686 run covers the prefix and the search cases only")
    note = workdir / "started.txt"
    base = prepare_base(workdir / "base",
                        answer={"RunCorvidaPath": value.format(apps=planted["apps"])})
    result = wine.run(planted["driver"], winpath(base), cwd=planted["cwd"], capture=False,
                      timeout=90, env={"SAMPLEBROWSER_NOTE": winpath(note),
                                       "WINEPATH": planted["path"]})
    assert result.returncode == 0
    lines = note.read_text("latin-1").splitlines() if note.exists() else []
    if starts is None:
        assert lines == []
        return
    assert [line.split("|", 1) for line in lines] == [
        [winpath(planted[starts]), command_line.format(apps=planted["apps"])]]
