"""The stub's own C++ run-time pieces (built without exceptions, as in the stub) under
wine64: what a failing container or allocation does, and the C runtime's formatting."""

import pytest

from setupkit_testing.paths import built, winpath

# Sizes no allocator serves: one beyond what a container may hold, and one it may hold
# but no 64-bit address space can (a size that merely exceeds memory makes Wine try).
BEYOND_MAX_SIZE = str(2**64 - 1)
UNSERVABLE = str(2**52)

CASES = [
    # (id, arguments, exit code, standard output)
    ("string longer than it may be", ["string-too-long", BEYOND_MAX_SIZE], 1, ""),
    ("new of more than memory", ["new-fails", UNSERVABLE], 1, ""),
    ("vector growth beyond memory", ["vector-fails", UNSERVABLE], 1, ""),
    # A failure inside the clean-up ends the run at once, not in a loop.
    ("failure inside the clean-up", ["cleanup-fails-too", UNSERVABLE], 1, ""),
    ("nothrow new is a result", ["nothrow-new-fails", UNSERVABLE], 0, "null"),
    ("index out of range", ["out-of-range", "5"], 3, ""),
    # Result: the length the whole text needs; the text is cut and terminated.
    ("cut formatting", ["format"], 0, "7 [abc:-] 1"),
]


@pytest.fixture(scope="module")
def probe():
    return built("win64", "tests", "fixtures", "stubruntimeprobe.exe")


@pytest.mark.parametrize("args,code,output", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_failure_paths_end_as_designed(wine, probe, args, code, output):
    result = wine.run(probe, *args, timeout=60)
    assert result.returncode == code, result.stderr.decode(errors="replace")
    assert result.stdout.decode() == output


def test_failed_allocation_runs_the_registered_cleanup_first(wine, probe, tmp_path):
    created = tmp_path / "created-by-the-run"
    result = wine.run(probe, "cleanup-then-new-fails", UNSERVABLE, winpath(created), timeout=60)
    assert result.returncode == 1, result.stderr.decode(errors="replace")
    assert not created.exists()
