"""Unpack mode that fails: both stubs under Wine and `setupkit unpack`, on a disk that fills
up (a small tmpfs of their own, mounted as root, that cannot hold the product) and with a
file or link of the user's where the product's entries go. The run fails, and what it
created in both slots goes again; what was there before stays."""

import random
import re
import shutil
import subprocess

import pytest

from setupkit_testing.installers import pack, recording_installer, small_product_package
from setupkit_testing.paths import winpath
from setupkit_testing.runlog import assert_in_order

DISK_MIB = 20
PRODUCT_FILES = 10
FILE_MIB = 4  # ten incompressible files: twice what the disk holds
# The cases on each family of installers run on one worker, which makes them once (the
# full-disk ones under Wine with a product of 40 MiB).
FULL_DISK = pytest.mark.xdist_group("full-disk-installers")
IN_THE_WAY_INSTALLERS = pytest.mark.xdist_group("small-installers")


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


@FULL_DISK
@pytest.mark.parametrize("sequential", [False, True], ids=["threaded", "sequential"])
def test_stub_unpack_on_a_full_disk_leaves_the_disk_as_it_was(wine, stub_id, stub, small_disk,
                                                              full_disk_installers, workdir,
                                                              sequential):
    setup = full_disk_installers(stub_id, stub)
    before = prepare_base(small_disk)
    used = used_bytes(small_disk)
    log = workdir / "unpack.log"
    args = ["-u", *(["-st"] if sequential else []), f"-out:{winpath(small_disk / 'base')}",
            f"-log:{winpath(log)}"]
    result = wine.run(setup, *args, cwd=workdir, timeout=600)
    assert result.returncode == 1
    # The installer slot (small, whole) went as well as the product's parts.
    assert listing(small_disk) == before
    assert used_bytes(small_disk) <= used + 64 * 1024
    # The log, written elsewhere, tells support which slot met the full disk.
    lines = log.read_text(encoding="utf-8").splitlines()
    assert_in_order(lines, ["unpack mode", "slot .packet: ", "what the run created was removed",
                            "exit code 1"])
    assert any("slot .packet: " in line and ": error 112 " in line for line in lines), lines


@FULL_DISK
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


# What a program of the user's may have left in the product's slot folder, where the small
# product (write_product_tree: dir0 to dir3, manifest.txt) puts an entry. Each case: how
# to plant it, the error `setupkit unpack` fails with, and the stub's error under Wine,
# or None where the stub unpacks (exit 0).
def plant_file_for_folder(slot, outside):
    (slot / "dir2").write_text("the user's file")


def plant_folder_link_for_folder(slot, outside):
    (slot / "dir0").symlink_to(outside, target_is_directory=True)


def plant_folder_link_for_file(slot, outside):
    (slot / "manifest.txt").symlink_to(outside, target_is_directory=True)


def plant_file_link_for_file(slot, outside):
    (slot / "manifest.txt").symlink_to(outside / "keep.txt")


IN_THE_WAY = [
    pytest.param(plant_file_for_folder, 3, 267, id="file-where-a-folder-goes"),
    pytest.param(plant_folder_link_for_folder, 681, 681, id="folder-link-where-a-folder-goes"),
    # The stub's check of the listing that refuses a Windows link to a file on Windows.
    pytest.param(plant_folder_link_for_file, 681, 681, id="folder-link-where-a-file-goes"),
    # Wine shows a Linux link to a file as the file it leads to: the stub replaces it.
    pytest.param(plant_file_link_for_file, 681, None, id="file-link-where-a-file-goes"),
]


@pytest.fixture(scope="module")
def small_product(tmp_path_factory):
    root = tmp_path_factory.mktemp("small")
    return small_product_package(root), root / "tree"


@pytest.fixture(scope="module")
def small_installers(tmp_path_factory, wine, small_product):
    made = {}

    def get(stub_id, stub):
        if stub_id not in made:
            made[stub_id] = recording_installer(wine, stub, small_product[0],
                                                tmp_path_factory.mktemp(f"small-{stub_id}"))
        return made[stub_id]
    return get


def entries(root):
    """Every entry below root as it is, links not followed: (path, kind, content)."""
    found = []
    for path in sorted(root.rglob("*")):
        if path.is_symlink():
            found.append((str(path.relative_to(root)), "link", str(path.readlink())))
        elif path.is_file():
            found.append((str(path.relative_to(root)), "file", path.read_bytes()))
        else:
            found.append((str(path.relative_to(root)), "folder", None))
    return found


def plant(workdir, how):
    """A base folder whose product slot holds what `how` plants, and a folder outside it
    that a link leads to; returns both and what the work folder holds before the run."""
    base, outside = workdir / "base", workdir / "outside"
    (base / "cv3_data").mkdir(parents=True)
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    (base / "notes.txt").write_text("the user's notes")
    how(base / "cv3_data", outside)
    return base, outside, entries(workdir)


@IN_THE_WAY_INSTALLERS
@pytest.mark.parametrize("how, tool_error, stub_error", IN_THE_WAY)
def test_stub_unpack_with_something_in_the_way_leaves_the_folder_as_it_was(
        message_boxes, stub_id, stub, small_installers, small_product, workdir, how, tool_error,
        stub_error):
    """In sequence, so the installer slot is whole when the product's slot fails."""
    setup = small_installers(stub_id, stub)
    base, outside, before = plant(workdir / "run", how)
    process = message_boxes.start(setup, "-u", "-st", f"-out:{winpath(base)}", cwd=workdir)
    if stub_error is None:
        assert process.wait(timeout=120) == 0
        slot = base / "cv3_data"
        assert not (slot / "manifest.txt").is_symlink()
        assert (slot / "manifest.txt").read_bytes() == \
            (small_product[1] / "manifest.txt").read_bytes()
        assert (outside / "keep.txt").read_text() == "keep"
        return
    texts = message_boxes.expect(process, "ERROR", "File access error :(")
    assert process.wait(timeout=60) == 1
    # "Error N: the system's text", or "Error N." where the system has none (Wine for 681).
    cause = texts[texts.index("File access error :(") + 1]
    assert re.match(rf"Error {stub_error}[:.]", cause), texts
    assert entries(workdir / "run") == before


@IN_THE_WAY_INSTALLERS
@pytest.mark.parametrize("how, tool_error, stub_error", IN_THE_WAY)
def test_tool_unpack_with_something_in_the_way_leaves_the_folder_as_it_was(
        setupkit_native, stub_id, stub, small_installers, workdir, how, tool_error, stub_error):
    setup = small_installers(stub_id, stub)
    base, _, before = plant(workdir / "run", how)
    result = subprocess.run([str(setupkit_native), "unpack", "--sequential", str(setup), "-o",
                             str(base)], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 1, result.stderr
    assert f"(error {tool_error})" in result.stderr, result.stderr
    assert entries(workdir / "run") == before
