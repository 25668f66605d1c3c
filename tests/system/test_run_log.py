"""The run's log for support: `-log:FILE` in every mode, and the log a failed install run
keeps by itself in the user's temporary folder. Each stub under Wine."""

import re

import pytest

from setupkit_testing.installers import read_report, recording_installer, small_product_package
from setupkit_testing.paths import winpath
from setupkit_testing.pingserver import PingServer
from setupkit_testing.runlog import assert_in_order, kept_logs


@pytest.fixture(scope="module")
def small_product(tmp_path_factory):
    return small_product_package(tmp_path_factory.mktemp("product"))


def test_a_good_install_run_logs_every_step_and_keeps_no_log_of_its_own(wine, stub, small_product,
                                                                          workdir):
    server = PingServer()
    try:
        setup = recording_installer(
            wine, stub, small_product, workdir / "setup",
            answer="[config]\r\nRunCorvidaPath=NotStartCorvida\r\n",
            pings=server.url("/done?uid=secret-user-id&event=install") + "\r\n")
        before = set(kept_logs(wine))
        log = workdir / "run.log"
        result = wine.run(setup, f"-log:{winpath(log)}", cwd=workdir)
        assert result.returncode == 0
        assert read_report(workdir / "setup" / "report.txt")["mutex_seen"] == "1"
        text = log.read_text(encoding="utf-8")
        lines = text.splitlines()
        assert all(re.match(r"\[ *\d+\.\d{3}\] ", line) for line in lines), text
        # The slots run at once: each slot's own steps are in order, and so is the run's.
        assert_in_order(lines, ["install mode", "image: ", "base folder: ", "slot .init: package of",
                                "installer program started", "installer program ended with "
                                "exit code 0", "ping list: 1 addresses", "removing the base folder",
                                "exit code 0"])
        assert_in_order(lines, ["slot .packet: package of", "product complete: mutex"])
        assert re.search(r"slot \.packet: package of \d+ bytes, 7 files, chunks "
                         r"\d+/\d+/\d+/\d+/\d+ ms: unpacked", text), text
        assert f"ping address: {server.url('/done')} (query left out)" in text
        # The query may identify the user: never in the log.
        assert "secret-user-id" not in text and "event=install" not in text
        # No log of its own is left (a run of an earlier test may still end and take its own).
        assert not set(kept_logs(wine)) - before
    finally:
        server.close()


def test_a_log_that_cannot_be_written_changes_nothing(wine, stub, small_product, workdir):
    setup = recording_installer(wine, stub, small_product, workdir / "setup")
    missing = workdir / "no such folder" / "run.log"
    result = wine.run(setup, f"-log:{winpath(missing)}", cwd=workdir)
    assert result.returncode == 0
    assert read_report(workdir / "setup" / "report.txt")["mutex_seen"] == "1"
    assert not missing.parent.exists()


def test_unpack_mode_logs_each_slot_and_what_a_failure_removed(wine, stub, small_product, workdir):
    setup = recording_installer(wine, stub, small_product, workdir / "setup")
    log = workdir / "unpack.log"
    out = workdir / "out"
    assert wine.run(setup, "-u", f"-out:{winpath(out)}", f"-log:{winpath(log)}",
                    cwd=workdir).returncode == 0
    assert_in_order(log.read_text(encoding="utf-8").splitlines(),
                    ["unpack mode", f"base folder: {winpath(out)}", "exit code 0"])
    assert "slot .init: package of" in log.read_text(encoding="utf-8")

    # A file of the user's where the product's folder goes fails that slot; the other
    # slot's files go again, and the log says so.
    again = workdir / "again"
    again.mkdir()
    (again / "cv3_data").write_text("the user's file")
    result = wine.run(setup, "-u", f"-out:{winpath(again)}", f"-log:{winpath(log)}", cwd=workdir)
    assert result.returncode == 1
    lines = log.read_text(encoding="utf-8").splitlines()
    assert_in_order(lines, ["unpack mode", "what the run created was removed again",
                            "exit code 1"])
    assert any(re.search(r"slot \.packet: .*: error \d+", line) for line in lines), lines
    assert sorted(p.name for p in again.iterdir()) == ["cv3_data"]
