"""The vendor tool on Linux: inspect and unpack installers made by the tool itself, and
the same results as the stub's own modes under Wine."""

import struct
import subprocess
from pathlib import Path

import pefile
import pytest

from conftest import winpath
from installers import NATIVE_SETUPKIT, pack, tree_digest, write_installer_tree, write_product_tree

COMMANDS = ["pack", "make", "unpack", "inspect", "extract-package"]


def setupkit(*args, cwd=None):
    return subprocess.run([str(NATIVE_SETUPKIT), *map(str, args)], cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)


@pytest.fixture(scope="session")
def trees(tmp_path_factory):
    root = tmp_path_factory.mktemp("tool")
    init = write_installer_tree(root / "init", wait_mutex_ms=0)
    product = write_product_tree(root / "product", files=12)
    return root, init, product, pack(init, root / "init.pkg"), pack(product, root / "product.pkg")


def make_with_tool(stub, out, init=None, packet=None):
    args = [f"-in:{stub}", f"-out:{out}"]
    if init:
        args.append(f"-.init:{init}")
    if packet:
        args.append(f"-.packet:{packet}")
    result = setupkit("make", *args)
    assert result.returncode == 0, result.stderr
    return Path(out)


@pytest.mark.parametrize("command", COMMANDS)
def test_every_command_explains_itself(command):
    result = setupkit(command, "--help")
    assert result.returncode == 0
    assert f"setupkit {command}" in result.stdout


def test_inspect_lists_slots_entries_and_checks(win32_stub, trees, workdir):
    root, init, product, init_pkg, product_pkg = trees
    setup = make_with_tool(win32_stub, workdir / "setup.exe", init_pkg, product_pkg)
    result = setupkit("inspect", setup)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "slot .init -> install_data:" in out and "slot .packet -> cv3_data:" in out
    assert "check: entry table:" in out and out.rstrip().endswith("result: sound")
    manifest = (product / "manifest.txt").stat().st_size
    assert f"{manifest}  manifest.txt" in out
    assert f"package: {product_pkg.stat().st_size} bytes" in out


@pytest.mark.parametrize("damage,fault", [
    ("no packet", "slot .packet: no such section"),
    ("chunk offset", "slot .packet: header and chunk table:"),
    ("chunk bytes", "slot .packet: chunk 2:"),
])
def test_inspect_names_the_slot_and_the_first_fault(win32_stub, trees, workdir, damage, fault):
    root, init, product, init_pkg, product_pkg = trees
    setup = workdir / "setup.exe"
    make_with_tool(win32_stub, setup, init_pkg, None if damage == "no packet" else product_pkg)
    if damage != "no packet":
        pe = pefile.PE(str(setup))
        section = next(s for s in pe.sections if s.Name.rstrip(b"\0") == b".packet")
        body = section.PointerToRawData + 4
        if damage == "chunk offset":
            pe.set_bytes_at_offset(body + 16 + 4, struct.pack("<I", 0x7FFFFFF0))
        else:
            # Garble chunk 2's stream behind its five range-coder bytes.
            offset, = struct.unpack("<I", bytes(pe.__data__[body + 16 + 2 * 24 + 4:][:4]))
            pe.set_bytes_at_offset(body + offset + 5, b"\xff" * 32)
        data = pe.write()
        pe.close()
        setup.write_bytes(data)
    result = setupkit("inspect", "--no-entries", setup)
    assert result.returncode == 1
    assert str(setup) in result.stderr and fault in result.stderr, result.stderr


def test_inspect_refuses_what_is_no_image(workdir):
    text = workdir / "readme.txt"
    text.write_text("not an executable")
    result = setupkit("inspect", text)
    assert result.returncode == 1
    assert "readme.txt" in result.stderr and "Invalid PE file!" in result.stderr


def test_unpack_matches_the_stubs_unpack_mode(wine, stub, trees, workdir):
    root, init, product, init_pkg, product_pkg = trees
    setup = make_with_tool(stub, workdir / "setup.exe", init_pkg, product_pkg)
    result = setupkit("unpack", setup, "-o", workdir / "tool")
    assert result.returncode == 0, result.stderr
    assert wine.run(setup, "-u", f"-out:{winpath(workdir / 'stub')}", cwd=workdir).returncode == 0
    for slot, tree in (("install_data", init), ("cv3_data", product)):
        assert tree_digest(workdir / "tool" / slot) == tree_digest(tree)
        assert tree_digest(workdir / "stub" / slot) == tree_digest(tree)


def test_unpack_defaults_to_the_installers_folder_and_reports_failure(win32_stub, trees, workdir):
    root, init, product, init_pkg, product_pkg = trees
    setup = make_with_tool(win32_stub, workdir / "setup.exe", init_pkg, product_pkg)
    assert setupkit("unpack", setup).returncode == 0
    assert tree_digest(workdir / "cv3_data") == tree_digest(product)
    blocked = workdir / "blocked"
    blocked.write_text("a file where the base folder should be")
    result = setupkit("unpack", setup, "-o", blocked)
    assert result.returncode == 1
    assert "slot .init" in result.stderr and str(setup) in result.stderr
