"""Unpack mode on a disk that fills up: both stubs under Wine and `setupkit unpack`, into a
small filesystem of their own (a tmpfs, mounted as root) that cannot hold the product. The
run fails, and what it created in both slots goes again; what was there before stays."""

import random
import shutil
import subprocess

import pytest

from setupkit_testing.installers import pack, recording_installer
from setupkit_testing.paths import winpath

DISK_MIB = 20
PRODUCT_FILES = 10
FILE_MIB = 4  # ten incompressible files: twice what the disk holds


@pytest.fixture(scope="module")
def large_product(tmp_path_factory):
    root = tmp_path_factory.mktemp("large")
    tree = root / "tree"
    rng = random.Random(31)
    for i in range(PRODUCT_FILES):
        path = tree / f"part{i // 4}" / f"file{i}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(rng.randbytes(FILE_MIB << 20))
    return pack(tree, root / "product.pkg")


@pytest.fixture
def small_disk(tmp_path):
    """A filesystem of DISK_MIB MiB; skipped where it cannot be mounted (not root, or no
    tmpfs in a container without the right to mount)."""
    if shutil.which("mount") is None:
        pytest.skip("no mount program")
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK_MIB}m", "tmpfs",
                              str(disk)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"a tmpfs cannot be mounted here: {mounted.stderr.strip()}")
    try:
        yield disk
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=False)


def prepare_base(disk):
    """A base folder with files of the user's beside and inside the product's slot folder;
    returns what the disk holds before the run."""
    base = disk / "base"
    (base / "cv3_data").mkdir(parents=True)
    (base / "notes.txt").write_text("the user's notes")
    (base / "cv3_data" / "settings.ini").write_text("[user]\r\nkeep=1\r\n")
    return listing(disk)


def listing(root):
    return sorted((str(p.relative_to(root)), p.read_bytes() if p.is_file() else None)
                  for p in root.rglob("*"))


def used_bytes(disk):
    return shutil.disk_usage(disk).used


@pytest.fixture(scope="module")
def full_disk_installers(tmp_path_factory, wine, large_product):
    """One installer per stub with the large product, made once (make mode under Wine)."""
    made = {}

    def get(stub_id, stub):
        if stub_id not in made:
            made[stub_id] = recording_installer(wine, stub, large_product,
                                                tmp_path_factory.mktemp(f"setup-{stub_id}"))
        return made[stub_id]
    return get


@pytest.mark.parametrize("sequential", [False, True], ids=["threaded", "sequential"])
def test_stub_unpack_on_a_full_disk_leaves_the_disk_as_it_was(wine, stub_id, stub, small_disk,
                                                              full_disk_installers, workdir,
                                                              sequential):
    setup = full_disk_installers(stub_id, stub)
    before = prepare_base(small_disk)
    used = used_bytes(small_disk)
    args = ["-u", *(["-st"] if sequential else []), f"-out:{winpath(small_disk / 'base')}"]
    result = wine.run(setup, *args, cwd=workdir, timeout=600)
    assert result.returncode == 1
    # The installer slot (small, whole) went as well as the product's parts.
    assert listing(small_disk) == before
    assert used_bytes(small_disk) <= used + 64 * 1024


@pytest.mark.parametrize("sequential", [False, True], ids=["threaded", "sequential"])
def test_tool_unpack_on_a_full_disk_leaves_the_disk_as_it_was(setupkit_native, small_disk,
                                                              full_disk_installers, stub,
                                                              stub_id, sequential):
    setup = full_disk_installers(stub_id, stub)
    before = prepare_base(small_disk)
    used = used_bytes(small_disk)
    result = subprocess.run([str(setupkit_native), "unpack", str(setup), "-o",
                             str(small_disk / "base"), *(["--sequential"] if sequential else [])],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    assert result.returncode == 1, result.stderr
    assert "(error 112)" in result.stderr, result.stderr
    assert listing(small_disk) == before
    assert used_bytes(small_disk) <= used + 64 * 1024
