"""Paths outside the ANSI code page: the prefix runs with code page 1252, in which no
Cyrillic letter exists. An installer stored under such a folder, a base folder named with
such letters, and a user whose temporary folder has such a name all install, unpack and
make as any other."""

import subprocess

import pytest

from setupkit_testing.installers import (make_installer, pack, read_report, write_installer_tree,
                                        write_product_tree)
from setupkit_testing.packages import package_of
from setupkit_testing.paths import winpath
from setupkit_testing.trees import tree_digest

NAME = "\u0414\u043c\u0438\u0442\u0440\u0438\u0439"  # Dmitriy in Cyrillic letters


@pytest.fixture(scope="module")
def product(tmp_path_factory):
    root = tmp_path_factory.mktemp("product")
    tree = write_product_tree(root / "tree", files=6, size=8192)
    return tree, pack(tree, root / "product.pkg")


def cyrillic_installer(wine, stub, product, workdir, **config):
    """setup.exe in workdir/<NAME>, made there by the stub's make mode; the record of its
    installer program goes to workdir/report.txt (an ASCII path: the program's settings
    file is read in the code page)."""
    folder = workdir / NAME
    folder.mkdir()
    config.setdefault("wait_mutex_ms", 60000)
    tree = write_installer_tree(folder / "init-tree", report=workdir / "report.txt", **config)
    setup = make_installer(wine, stub, folder / "setup.exe", init=pack(tree, folder / "init.pkg"),
                           packet=product[1])
    return setup, tree


def assert_complete_install(workdir, base_folder, extra):
    record = read_report(workdir / "report.txt")
    assert record["cwd"] == base_folder + "\\install_data", record["cwd"]
    assert (record["mutex_seen"], record["product_incomplete"]) == ("1", "0")
    # The installer gets the stub's parameters, every letter of them, behind the blank the
    # shell puts after its path.
    program = record["cwd"] + "\\ZuDarazov.exe"
    assert record["commandline"] == f'"{program}"  {extra}', record["commandline"]


def test_installer_stored_under_the_folder_installs_into_a_folder_of_that_name(
        wine, stub, product, workdir):
    setup, _ = cyrillic_installer(wine, stub, product, workdir)
    base = workdir / "out" / NAME
    (workdir / "out").mkdir()
    extra = f"/user:{NAME} -out:{winpath(base)}"
    result = wine.run(setup, f"/user:{NAME}", f"-out:{winpath(base)}", cwd=workdir)
    assert result.returncode == 0, result.stderr
    assert_complete_install(workdir, winpath(base), extra)
    assert not base.exists()


def test_user_temporary_folder_of_that_name_holds_the_run(wine, stub, product, workdir):
    setup, _ = cyrillic_installer(wine, stub, product, workdir)
    temp = workdir / "temp" / NAME
    temp.mkdir(parents=True)
    # The temporary folder comes from TMP; Wine takes it from its registry, so cmd sets it.
    result = wine.run("cmd", "/c", f"set TMP={winpath(temp)}&& set TEMP={winpath(temp)}&& "
                      f"{winpath(setup)} /x", cwd=workdir)
    assert result.returncode == 0, result.stderr
    record = read_report(workdir / "report.txt")
    assert record["cwd"].startswith(winpath(temp) + "\\Temp_"), record["cwd"]
    assert (record["mutex_seen"], record["product_incomplete"]) == ("1", "0")
    assert list(temp.iterdir()) == [], "the run's folder stays"


def test_unpack_beside_the_installer_and_into_a_named_folder(wine, stub, product, workdir):
    setup, tree = cyrillic_installer(wine, stub, product, workdir)
    result = wine.run(setup, "-u", cwd=workdir)
    assert result.returncode == 0, result.stderr
    assert tree_digest(setup.parent / "install_data") == tree_digest(tree)
    assert tree_digest(setup.parent / "cv3_data") == tree_digest(product[0])

    named = workdir / f"{NAME}2" / NAME
    result = wine.run(setup, "-u", f"-out:{winpath(named)}", cwd=workdir)
    assert result.returncode == 0, result.stderr
    assert tree_digest(named / "cv3_data") == tree_digest(product[0])
    assert not (workdir / "report.txt").exists(), "unpack mode started the installer"


def test_make_mode_reads_and_writes_such_paths_as_the_tool_does(wine, stub, setupkit_native,
                                                                product, workdir):
    """Stub, packages and output all under the folder; the tool's output from the same
    files is the same bytes."""
    setup, _ = cyrillic_installer(wine, stub, product, workdir)
    folder = setup.parent
    local_stub = folder / f"{NAME}.exe"
    local_stub.write_bytes(stub.read_bytes())
    made = make_installer(wine, local_stub, folder / f"{NAME}-setup.exe",
                          init=folder / "init.pkg", packet=product[1])
    native = workdir / "native.exe"
    result = subprocess.run([str(setupkit_native), "make", f"-in:{stub}", f"-out:{native}",
                             f"-.init:{folder / 'init.pkg'}", f"-.packet:{product[1]}"],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert made.read_bytes() == native.read_bytes()


@pytest.mark.parametrize("stored,written", [
    (f"{NAME}.txt".encode().decode("latin-1"), f"{NAME}.txt"),  # UTF-8 bytes: that name
    ("caf\xe9.txt", None),  # a code page byte that is no UTF-8: refused
], ids=["UTF-8", "code page"])
def test_package_names_beyond_ascii_are_read_as_utf8(wine, stub, workdir, stored, written):
    package = workdir / "product.pkg"
    package.write_bytes(package_of([(stored, b"content")]))
    setup = make_installer(wine, stub, workdir / "setup.exe", packet=package)
    out = workdir / "out"
    result = wine.run(setup, "-u", f"-out:{winpath(out)}", cwd=workdir)
    if written is None:
        assert result.returncode == 1
        assert not (out / "cv3_data").exists() or list((out / "cv3_data").iterdir()) == []
    else:
        assert result.returncode == 0, result.stderr
        assert (out / "cv3_data" / written).read_bytes() == b"content"
