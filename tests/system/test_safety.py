"""What a stub run never does, whatever its command line, its package or the installer
program's files say: remove, overwrite or start what it did not create. Each case is the
hostile or careless input that once showed the fault, run under Wine."""

import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from setupkit_testing.installers import (make_installer, read_report, recording_installer,
                                         small_product_package)
from setupkit_testing.packages import package_of
from setupkit_testing.paths import build_path, winpath
from setupkit_testing.pe import patch_section
from setupkit_testing.pingserver import PingServer


@pytest.fixture(scope="module")
def small_product(tmp_path_factory):
    return small_product_package(tmp_path_factory.mktemp("product"))


installer = recording_installer


def snapshot(root):
    """{relative path: bytes or None for a folder} of everything below root."""
    root = Path(root)
    return {p.relative_to(root).as_posix(): None if p.is_dir() else p.read_bytes()
            for p in sorted(root.rglob("*"))}


# ---------------------------------------------------------------------------------------
# The base folder named by out


def user_files(root):
    """A folder of the user's: documents, one in a subfolder."""
    docs = root / "docs"
    (docs / "sub").mkdir(parents=True)
    (docs / "report.docx").write_bytes(b"the user's report")
    (docs / "a.txt").write_text("a")
    (docs / "sub" / "b.txt").write_text("b")
    return docs


# label, out value below the user's folder ("{docs}" is its Windows path)
OUT_REFUSALS = [
    ("an existing file", "{docs}\\report.docx"),
    ("a wildcard pattern", "{docs}\\*.txt"),
    ("a bare wildcard", "{docs}\\*"),
    ("a question mark", "{docs}\\?.txt"),
    ("a device", "{docs}\\COM1"),
    ("a device with an extension", "{docs}\\nul.txt"),
    ("beyond the system's path limit", "{docs}\\" + "\\".join(["d" * 60] * 10)),
]


@pytest.mark.parametrize("mode", [[], ["-u"]], ids=["install", "unpack"])
@pytest.mark.parametrize("label,out", OUT_REFUSALS, ids=[case[0] for case in OUT_REFUSALS])
def test_out_that_is_no_folder_is_refused_with_nothing_touched(wine, stub, small_product, workdir,
                                                               label, out, mode):
    setup = installer(wine, stub, small_product, workdir / "setup")
    docs = user_files(workdir)
    before = snapshot(workdir)
    result = wine.run(setup, *mode, "-out:" + out.format(docs=winpath(docs)), cwd=workdir)
    assert result.returncode == 1
    assert snapshot(workdir) == before
    assert not (workdir / "setup" / "report.txt").exists()


def test_refused_out_shows_the_file_access_error(stub, small_product, wine, message_boxes,
                                                 workdir):
    setup = installer(wine, stub, small_product, workdir / "setup")
    docs = user_files(workdir)
    process = message_boxes.start(setup, f"-out:{winpath(docs)}\\report.docx", cwd=workdir)
    message_boxes.expect(process, "ERROR", "File access error :(")
    assert process.wait(timeout=60) == 1
    assert (docs / "report.docx").read_bytes() == b"the user's report"


# ---------------------------------------------------------------------------------------
# The removal at the end of an install run


def test_links_planted_during_the_run_leave_their_targets_intact(wine, stub, small_product,
                                                                  workdir):
    """While the installer runs, another process of the user plants links to a folder
    outside in the base folder and in a slot folder. The final removal must not reach
    through them."""
    started = workdir / "product-complete"
    setup = installer(wine, stub, small_product, workdir / "setup", wait_mutex_ms=60000,
                      sleep_ms=4000, extra_config=f"mutexMarker={winpath(started)}\r\n")
    outside = workdir / "outside"
    (outside / "inner").mkdir(parents=True)
    (outside / "keep.txt").write_text("keep")
    (outside / "inner" / "keep2.txt").write_text("keep")
    before = snapshot(outside)
    base = workdir / "base"

    process = wine.start(setup, f"-out:{winpath(base)}", cwd=workdir)
    deadline = time.monotonic() + 90
    while not started.exists() and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert started.exists(), "the installer never started"
    (base / "planted").symlink_to(outside, target_is_directory=True)
    (base / "cv3_data" / "planted").symlink_to(outside, target_is_directory=True)
    assert process.wait(timeout=120) == 0

    assert read_report(workdir / "setup" / "report.txt")["mutex_seen"] == "1"
    assert snapshot(outside) == before
    # What the run wrote itself is gone; the links may stay (Wine cannot remove a link
    # to a folder without reaching its target).
    assert not (base / "install_data").exists()
    left = [os.path.join(folder, name) for folder, _, files in os.walk(base) for name in files]
    assert left == []


# ---------------------------------------------------------------------------------------
# Damaged payload sections


@pytest.mark.parametrize("mode", [[], ["-u"]], ids=["install", "unpack"])
def test_packet_whose_size_word_overruns_its_section_fails_the_run(wine, stub, small_product,
                                                                    workdir, mode):
    """Not a missing product: install mode must not start the installer on it, and unpack
    mode must not call the run a success."""
    setup = installer(wine, stub, small_product, workdir / "setup", wait_mutex_ms=1500)
    patch_section(setup, ".packet", size_word=0x7FFFFFF0)
    base = workdir / "base"
    result = wine.run(setup, *mode, f"-out:{winpath(base)}", cwd=workdir)
    assert result.returncode == 1
    assert not (workdir / "setup" / "report.txt").exists(), "the installer was started"
    assert not base.exists()


# ---------------------------------------------------------------------------------------
# Packages whose names Windows would not take as they are

# label, entries; each package starts with a sound file that must never be written
HOSTILE_PACKAGES = [
    ("COM1", [("COM1", b"to the serial port")]),
    ("com1.log", [("com1.log", b"x")]),
    ("AUX.txt", [("AUX.txt", b"x")]),
    ("sub\\LPT1", [("sub\\", None), ("sub\\LPT1", b"x")]),
    ("NUL", [("NUL", b"x")]),
    ("nul.txt", [("nul.txt", b"x")]),
    ("CON", [("CON", b"x")]),
    ("CONIN$", [("CONIN$", b"x")]),
    ("clock$.txt", [("clock$.txt", b"x")]),
    # The superscript digits in code page 1252, the prefix's: COM one, LPT three.
    ("COM superscript one", [("COM\xb9", b"x")]),
    ("lpt superscript three with an extension", [("sub\\", None), ("sub\\lpt\xb3.log", b"x")]),
    ("twins in letter case", [("Readme.txt", b"a"), ("README.TXT", b"b")]),
    ("a file and a folder", [("x", b"file"), ("X\\", None), ("X\\y", b"y")]),
    ("a file before its folder", [("d\\a.txt", b"a"), ("d\\", None)]),
    ("x. beside x", [("x", b"1"), ("x.", b"2")]),
    ("beyond the path limit", [(("p" * 120 + "\\") * 2, None),
                               (("p" * 120 + "\\") * 2 + "f" * 30, b"x")]),
    # 0x95 0x5C is one character in code page 932 and a folder elsewhere: refused in all.
    ("a backslash that can be a second byte", [("\x95\\", None), ("\x95\\a.txt", b"x")]),
]


@pytest.mark.parametrize("label,entries", HOSTILE_PACKAGES, ids=[c[0] for c in HOSTILE_PACKAGES])
def test_hostile_package_is_refused_whole_by_stub_and_inspect(wine, stub, setupkit_native, workdir,
                                                               label, entries):
    package = workdir / "init.pkg"
    package.write_bytes(package_of([("first.txt", b"never written")] + entries))
    setup = make_installer(wine, stub, workdir / "setup.exe", init=package)
    out = workdir / "out"
    result = wine.run(setup, "-u", f"-out:{winpath(out)}", cwd=workdir)
    assert result.returncode == 1
    assert not out.exists()
    inspected = subprocess.run([str(setupkit_native), "inspect", "--no-entries", str(setup)],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert inspected.returncode == 1
    assert b"slot .init: entry table:" in inspected.stderr, inspected.stderr


def test_package_of_builds_what_the_stub_unpacks(wine, stub, workdir):
    """The helper's packages are sound when their names are: the refusals above are the
    names' doing."""
    package = workdir / "product.pkg"
    package.write_bytes(package_of([("first.txt", b"written"), ("Sub\\", None),
                                    ("sub\\b.txt", b"b")]))
    setup = make_installer(wine, stub, workdir / "setup.exe", packet=package)
    result = wine.run(setup, "-u", f"-out:{winpath(workdir / 'out')}", cwd=workdir)
    assert result.returncode == 0
    assert (workdir / "out" / "cv3_data" / "first.txt").read_bytes() == b"written"
    assert (workdir / "out" / "cv3_data" / "Sub" / "b.txt").read_bytes() == b"b"


# ---------------------------------------------------------------------------------------
# The ping list


def test_ping_lines_that_are_no_web_address_are_skipped(wine, stub, small_product, workdir):
    """Lines such as these once crashed the network library on the ping thread, so that
    the run died before its removal."""
    server = PingServer()
    try:
        lines = [":", ":80", "ftp:x", "http://", server.url("/only?n=1"), "file:///C:/x"]
        base = workdir / "base"
        setup = installer(wine, stub, small_product, workdir / "setup",
                          answer="[config]\r\nRunCorvidaPath=NotStartCorvida\r\n",
                          pings="\r\n".join(lines) + "\r\n")
        result = wine.run(setup, f"-out:{winpath(base)}", cwd=workdir)
        assert result.returncode == 0
        assert server.recorded() == ["GET /only?n=1 HTTP/1.1"]
        assert not base.exists()
    finally:
        server.close()


# ---------------------------------------------------------------------------------------
# The browser start


@pytest.mark.parametrize("value,suffix", [
    ('"{browser}" "set" "8000"', "&css=1"),  # quotes around the whole value
    ('"{browser}" set 8000', "&css=1"),
])
def test_quoted_browser_path_starts_the_browser_not_a_decoy(wine, stub, small_product, workdir,
                                                            value, suffix):
    """The browser's folder has a blank in its name, and a program named after the part
    before the blank waits beside it. Started in the browser's place, the decoy gets no
    mode it knows and ends at once (&css=0); the browser sets the event (&css=1)."""
    folder = workdir / "apps"
    (folder / "My Browser").mkdir(parents=True)
    shutil.copy(build_path("win64", "tests", "fixtures", "samplebrowser.exe"),
                folder / "My Browser" / "Corvida.exe")
    decoy = folder / "My.exe"
    shutil.copy(build_path("win64", "tests", "fixtures", "samplebrowser.exe"), decoy)
    server = PingServer()
    try:
        browser = winpath(folder / "My Browser" / "Corvida.exe")
        answer = f"[config]\r\nRunCorvidaPath={value.format(browser=browser)}\r\n"
        base = workdir / "base"
        setup = installer(wine, stub, small_product, workdir / "setup", answer=answer,
                          pings=server.url("/p?n=1") + "\r\n")
        result = wine.run(setup, f"-out:{winpath(base)}", cwd=workdir)
        assert result.returncode == 0
        assert server.recorded() == [f"GET /p?n=1{suffix} HTTP/1.1"]
    finally:
        server.close()


# ---------------------------------------------------------------------------------------
# The default base folder


def test_installers_started_together_each_get_a_folder_of_their_own(wine, stub, small_product,
                                                                     workdir):
    """Wine's tick count is the system's monotonic clock in milliseconds: the names
    Temp_<tick> of the next seconds are taken beforehand, as by other runs, and two
    installers start at once. Each must run in a new folder of its own and leave the
    taken ones alone."""
    # Silent, so that a run that finds the other one running ends without a box.
    setups = [installer(wine, stub, small_product, workdir / f"setup{i}", slient=1)
              for i in range(2)]
    temp = wine.user_temp()
    now = int(time.monotonic() * 1000)
    taken = {f"Temp_{tick}" for tick in range(now, now + 15000)}
    try:
        for name in taken:
            (temp / name).mkdir()
        runs = [wine.start(setup, cwd=setup.parent) for setup in setups]
        codes = [run.wait(timeout=120) for run in runs]
        # One run installs; the other installs after it, or ends with 1618 (of which Wine
        # hands Linux the low byte, 82) when the first is still running after the few
        # seconds it waits. Either way it made a folder of its own first.
        assert 0 in codes and set(codes) <= {0, 1618 & 0xFF}, codes
        folders = [read_report(setup.parent / "report.txt")["cwd"].rsplit("\\", 2)[1]
                   for setup, code in zip(setups, codes) if code == 0]
        # Install runs take turns, so the second may reuse the name the first has freed;
        # what counts is that neither took a name that was taken while it ran.
        assert not set(folders) & taken
        assert all((temp / name).is_dir() for name in taken)
        assert not any((temp / name).exists() for name in folders)
    finally:
        for name in taken:
            shutil.rmtree(temp / name, ignore_errors=True)
