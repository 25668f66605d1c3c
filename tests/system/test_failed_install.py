"""How an install run ends when something fails and what it reads and removes: each stub
under Wine, on installers made by its own make mode from the sample installer program."""

import re
import shutil
import subprocess
import time

import pytest

from setupkit_testing.installers import read_report, recording_installer, small_product_package
from setupkit_testing.paths import build_path, winpath
from setupkit_testing.runlog import assert_in_order, winpath_in_prefix
from setupkit_testing.pingserver import PingServer


@pytest.fixture(scope="module")
def small_product(tmp_path_factory):
    return small_product_package(tmp_path_factory.mktemp("product"))


installer = recording_installer


def test_failed_product_ends_the_started_installer_and_nothing_follows(wine, stub, small_product,
                                                                       workdir):
    """The product slot cannot be extracted (a file of the user's holds its folder's
    name); with -st the installer has been started from its slot by then. It would wait
    for the product for a minute: the run ends it instead, runs no post-install action
    and removes only what it made."""
    server = PingServer()
    try:
        setup = installer(wine, stub, small_product, workdir / "setup", wait_mutex_ms=60000,
                          answer="[config]\r\nRunCorvidaPath=NotStartCorvida\r\n",
                          pings=server.url("/after-failure") + "\r\n")
        base = workdir / "base"
        base.mkdir()
        (base / "cv3_data").write_text("the user's file")
        began = time.monotonic()
        result = wine.run(setup, "-st", f"-out:{winpath(base)}", cwd=workdir, timeout=50)
        assert result.returncode == 1
        assert time.monotonic() - began < 45
        assert not (workdir / "setup" / "report.txt").exists(), "the installer ran to its end"
        assert server.recorded() == []
        assert sorted(p.name for p in base.iterdir()) == ["cv3_data"]
        assert (base / "cv3_data").read_text() == "the user's file"
    finally:
        server.close()


def test_failed_slot_box_names_the_cause(wine, stub, small_product, message_boxes, workdir):
    setup = installer(wine, stub, small_product, workdir / "setup")
    base = workdir / "base"
    base.mkdir()
    (base / "cv3_data").write_text("the user's file")
    process = message_boxes.start(setup, f"-out:{winpath(base)}", cwd=workdir)
    texts = message_boxes.expect(process, "ERROR", "File access error :(")
    assert process.wait(timeout=60) == 1
    # The first line stays for those who know it; the cause follows on its own line.
    box = texts[texts.index("File access error :("):]
    assert box[1] == "Error 267: Directory name invalid.", texts


@pytest.mark.parametrize("planted", ["StartCorvida.ini", "log.txt"])
def test_answer_and_list_files_that_were_there_before_are_not_obeyed(wine, stub, small_product,
                                                                     workdir, planted):
    """A base folder named by out already holds one of the two files, and the installer
    writes the other. A planted answer file that starts a program would add "&css=1" to
    the installer's pings; a planted list would be pinged. Neither is read, and the
    planted file stays as it was."""
    server = PingServer()
    try:
        browser = workdir / "apps" / "planted.exe"
        browser.parent.mkdir()
        shutil.copy(build_path("win64", "tests", "fixtures", "samplebrowser.exe"), browser)
        files = {
            "StartCorvida.ini": f'[config]\r\nRunCorvidaPath="{winpath(browser)}" set 1\r\n',
            "log.txt": server.url("/planted") + "\r\n",
        }
        written = {"StartCorvida.ini": {"pings": server.url("/own") + "\r\n"},
                   "log.txt": {"answer": "[config]\r\nRunCorvidaPath=NotStartCorvida\r\n"}}
        setup = installer(wine, stub, small_product, workdir / "setup", **written[planted])
        base = workdir / "mine"
        base.mkdir()
        (base / planted).write_bytes(files[planted].encode())
        result = wine.run(setup, f"-out:{winpath(base)}", cwd=workdir)
        assert result.returncode == 0
        assert (workdir / "setup" / "report.txt").is_file()
        expected = {"StartCorvida.ini": ["GET /own HTTP/1.1"], "log.txt": []}
        assert server.recorded() == expected[planted]
        assert {p.name: p.read_bytes() for p in base.iterdir()} == {
            planted: files[planted].encode()}
    finally:
        server.close()


def test_missing_parents_of_out_are_removed_with_it(wine, stub, small_product, workdir):
    setup = installer(wine, stub, small_product, workdir / "setup")
    (workdir / "p1").mkdir()
    base = workdir / "p1" / "p2" / "p3" / "base"
    result = wine.run(setup, f"-out:{winpath(base)}", cwd=workdir)
    assert result.returncode == 0
    assert (workdir / "setup" / "report.txt").is_file()
    assert list((workdir / "p1").iterdir()) == []


def test_a_deleted_user_temp_folder_is_made_for_the_run_and_removed(wine, stub, small_product,
                                                                    workdir):
    setup = installer(wine, stub, small_product, workdir / "setup")
    temp = wine.user_temp()
    saved = temp.with_name(temp.name + ".saved-by-test")
    temp.rename(saved)
    try:
        result = wine.run(setup, cwd=workdir)
        assert result.returncode == 0
        record = read_report(workdir / "setup" / "report.txt")
        assert "\\Temp_" in record["cwd"]
        assert not temp.exists()
    finally:
        if temp.exists():
            shutil.rmtree(temp)
        saved.rename(temp)


@pytest.mark.parametrize("mode", [["-u"], []], ids=["unpack", "install"])
def test_links_in_the_way_of_the_extraction_are_not_written_through(wine, stub, small_product,
                                                                    workdir, mode):
    """A slot folder that exists already holds links where the product's folder and
    file go, planted by another program of the user's. Every entry is created from its
    opened folder and a link there is refused, so nothing lands outside. (Wine lists a
    Linux symbolic link to a folder as a reparse point, and shows one to a file as that
    file, which is replaced; an NTFS junction cannot be made here.)"""
    setup = installer(wine, stub, small_product, workdir / "setup")
    outside = workdir / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    base = workdir / "base"
    (base / "cv3_data").mkdir(parents=True)
    (base / "cv3_data" / "dir0").symlink_to(outside, target_is_directory=True)
    (base / "cv3_data" / "manifest.txt").symlink_to(outside / "keep.txt")
    result = wine.run(setup, *mode, f"-out:{winpath(base)}", cwd=workdir)
    assert result.returncode == 1
    assert sorted(p.name for p in outside.iterdir()) == ["keep.txt"]
    assert (outside / "keep.txt").read_text() == "keep"


def test_an_installer_cut_short_is_refused_and_leaves_nothing(wine, stub, small_product,
                                                              message_boxes, setupkit_native,
                                                              workdir):
    """The last bytes of the installer are gone (a download cut short), so its last payload
    section reaches beyond the end of the file: install mode, unpack mode and the tool
    refuse it before anything is written."""
    made = installer(wine, stub, small_product, workdir / "setup")
    cut = workdir / "cut.exe"
    cut.write_bytes(made.read_bytes()[:-100])

    temp = message_boxes.wine.user_temp()
    before = set(temp.iterdir())
    process = message_boxes.start(cut, cwd=workdir)
    texts = message_boxes.expect(process, "ERROR", "File access error :(")
    assert process.wait(timeout=60) == 1
    # Nothing of the run is left but its log for support, which the box's last line names.
    added = set(temp.iterdir()) - before
    assert set(temp.iterdir()) >= before
    assert len(added) == 1 and re.fullmatch(r"SetupLog_\d+\.log", added.pop().name) is not None
    log = next(p for p in temp.iterdir() if p not in before)
    assert texts[-1] == f"A log of this run: {winpath_in_prefix(message_boxes.wine, log)}", texts
    steps = log.read_text(encoding="utf-8").splitlines()
    assert_in_order(steps, ["install mode", "the installer could not be read: error 193",
                            "exit code 1"])
    log.unlink()
    assert not (workdir / "setup" / "report.txt").exists()

    out = workdir / "out"
    result = wine.run(cut, "-u", f"-out:{winpath(out)}", cwd=workdir)
    assert result.returncode == 1
    assert not out.exists()

    tool_out = workdir / "tool-out"
    for command in (["unpack", "--quiet", str(cut), "-o", str(tool_out)], ["inspect", str(cut)]):
        result = subprocess.run([str(setupkit_native), *command], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
        assert result.returncode == 1, (command, result.stderr)
        assert b"section raw data past the end of the file" in result.stderr or \
            command[0] == "unpack", result.stderr
    assert not tool_out.exists()
