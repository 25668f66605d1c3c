"""Install runs that meet another run, and runs that are killed: a run that cannot have its
turn within a few seconds says so and ends, and a killed run leaves neither its setup
program running nor its folder for good. Each stub under Wine, on installers made by its
own make mode from the sample installer program."""

import re
import shutil
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from setupkit_testing.installers import read_report, recording_installer, small_product_package
from setupkit_testing.paths import build_path, winpath

HOLDER = build_path("win64", "tests", "fixtures", "mutexholder.exe")
PROBE = build_path("win64", "tests", "fixtures", "exitcodeprobe.exe")
PRODUCT_MUTEX = "Ri3_DevoViredoviZur"
RUN_LOCK = "Ri3_DevoViredoviZur.InstallRun"
ANOTHER_RUN = 1618  # the documented exit code
MARK_NAME = "setupkit-run.mark"
MARK_TEXT = b"SetupKit install run\r\n"


@pytest.fixture(scope="module")
def small_product(tmp_path_factory):
    return small_product_package(tmp_path_factory.mktemp("product"))


installer = recording_installer


def wait_for_file(path, timeout):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.05)


@contextmanager
def holding(wine, name, workdir, held_file=None, display=None):
    """The holder program holds the mutex `name` (and `held_file`, shared with no one) for
    four minutes, or until the block ends. In the message-box prefix it starts on the
    display too: a program started there without one may start the prefix's desktop off
    the display, and the run's box would never show."""
    ready = workdir / f"holder-{name}-ready"
    args = [name, 240000, winpath(ready)] + ([winpath(held_file)] if held_file else [])
    holder = wine.start(HOLDER, *args, cwd=workdir, display=display, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
    try:
        wait_for_file(ready, 60)
        yield holder
    finally:
        holder.kill()
        holder.wait()


def exit_code(output):
    """The whole exit code that the probe printed (Wine hands Linux its low byte only)."""
    found = re.search(rb"exit=(\d+)", output)
    assert found, output
    return int(found.group(1))


def setup_program_runs(wine):
    """Whether a setup program runs in this Wine prefix: its Linux process shows the Windows
    program's path (the prefix tells it from other prefixes' programs)."""
    prefix = f"WINEPREFIX={wine.prefix}".encode()
    for proc in Path("/proc").iterdir():
        try:
            if (b"zudarazov.exe" in (proc / "cmdline").read_bytes().lower() and
                    prefix in (proc / "environ").read_bytes().split(b"\0")):
                return True
        except OSError:
            continue  # not a process, or one that has ended meanwhile
    return False


def test_a_held_product_mutex_gets_a_box_instead_of_an_endless_wait(wine, stub, small_product,
                                                                    message_boxes, workdir):
    """Any program may hold the product mutex. The run waits a few seconds, shows the box
    and ends with its code while the holder still holds it; nothing is started and the
    base folder it made is gone."""
    setup = installer(wine, stub, small_product, workdir / "setup")
    base = workdir / "base"
    with holding(message_boxes.wine, PRODUCT_MUTEX, workdir,
                 display=message_boxes.display) as holder:
        process = message_boxes.start(PROBE, winpath(setup), f"-out:{winpath(base)}",
                                      cwd=workdir)
        texts = message_boxes.expect(process, "ERROR", "Another installation is running.")
        assert exit_code(process.communicate(timeout=30)[0]) == ANOTHER_RUN
        assert holder.poll() is None, "the run waited for the holder to end"
    assert "Wait until it has finished, then start the installer again." in texts, texts
    assert not (workdir / "setup" / "report.txt").exists()
    assert not base.exists()


@pytest.mark.parametrize("name", [PRODUCT_MUTEX, RUN_LOCK], ids=["product-mutex", "run-lock"])
def test_a_silent_installer_ends_with_the_code_alone(wine, stub, small_product, message_boxes,
                                                    workdir, name):
    """slient=1: the run shows no box (one would keep it from ending) and leaves nothing
    in the user's temporary folder."""
    setup = installer(wine, stub, small_product, workdir / "setup", slient=1)
    temp = message_boxes.wine.user_temp()
    before = set(temp.iterdir())
    with holding(message_boxes.wine, name, workdir, display=message_boxes.display) as holder:
        process = message_boxes.start(PROBE, winpath(setup), cwd=workdir)
        try:
            assert exit_code(process.communicate(timeout=120)[0]) == ANOTHER_RUN
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        assert holder.poll() is None
    assert not (workdir / "setup" / "report.txt").exists()
    assert set(temp.iterdir()) == before


def test_an_installer_started_again_while_it_runs_ends_at_once(wine, stub, small_product,
                                                               workdir):
    """The second run of an installer whose first run still installs ends with the code
    while the first goes on, and the first installs as if alone."""
    marker = workdir / "first-started"
    first = installer(wine, stub, small_product, workdir / "first", wait_mutex_ms=60000,
                      sleep_ms=30000, extra_config=f"startMarker={winpath(marker)}\r\n")
    second = installer(wine, stub, small_product, workdir / "second", slient=1)
    run = wine.start(first, cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_file(marker, 120)
        assert exit_code(wine.run(PROBE, winpath(second), cwd=workdir,
                                  timeout=120).stdout) == ANOTHER_RUN
        assert run.poll() is None, "the first run ended before the second did"
        assert run.wait(timeout=120) == 0
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    record = read_report(workdir / "first" / "report.txt")
    assert record["mutex_seen"] == "1" and record["product_incomplete"] == "0", record
    assert not (workdir / "second" / "report.txt").exists()


def test_a_killed_run_leaves_nothing_running_and_a_later_run_removes_its_folder(
        wine, stub, small_product, workdir):
    """The run is killed while its setup program runs: the program ends with it. The
    next run removes the killed run's marked folder, and leaves an unmarked Temp_ folder,
    one whose mark a live program holds, a marked folder of another name and a link to a
    marked folder as they are."""
    marker = workdir / "killed-started"
    killed = installer(wine, stub, small_product, workdir / "killed", wait_mutex_ms=60000,
                       sleep_ms=120000, extra_config=f"startMarker={winpath(marker)}\r\n")
    later = installer(wine, stub, small_product, workdir / "later")
    temp = wine.user_temp()
    before = set(temp.iterdir())
    run = wine.start(killed, cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_file(marker, 120)
        assert setup_program_runs(wine)
    finally:
        run.kill()
        run.wait()
    left = [p for p in set(temp.iterdir()) - before if p.name.startswith("Temp_")]
    assert len(left) == 1 and (left[0] / MARK_NAME).read_bytes() == MARK_TEXT, left
    deadline = time.monotonic() + 30
    while setup_program_runs(wine):
        assert time.monotonic() < deadline, "the setup program outlived its killed run"
        time.sleep(1)

    unmarked = temp / "Temp_111"
    live = temp / "Temp_222"
    other_name = temp / "Setup_333"
    link = temp / "Temp_444"
    target = workdir / "outside"
    planted = [unmarked, live, other_name, target]
    for folder in planted:
        folder.mkdir()
        (folder / "keep.txt").write_text("not the run's")
    for folder in (live, other_name, target):
        (folder / MARK_NAME).write_bytes(MARK_TEXT)
    link.symlink_to(target, target_is_directory=True)
    try:
        with holding(wine, "setupkit-test.unrelated", workdir, held_file=live / MARK_NAME):
            assert wine.run(later, cwd=workdir).returncode == 0
        assert (workdir / "later" / "report.txt").is_file()
        assert not left[0].exists()
        for folder in planted:
            assert (folder / "keep.txt").is_file(), folder
        assert link.is_symlink()
    finally:
        link.unlink()
        for folder in [*planted, *left]:
            shutil.rmtree(folder, ignore_errors=True)
