"""Runs under a double-byte ANSI code page (932, which Wine takes from a Japanese
locale): a folder named by `out` that holds a character whose second byte is 0x5C, the
backslash byte, is one folder to the stub. Nothing is created beside it, and an install
run removes the base folder it created."""

import os
import subprocess

import pytest

from conftest import prefix_path
from setupkit_testing.installers import (make_installer, pack, read_report, write_installer_tree,
                                        write_product_tree)
from setupkit_testing.paths import REPO, winpath
from setupkit_testing.trees import tree_digest
from setupkit_testing.wine import Wine

# On one worker: the prefix of its own is made once, not on each worker.
pytestmark = pytest.mark.xdist_group("code-page-prefix")

JAPANESE = {"LANG": "ja_JP.UTF-8", "LC_ALL": "ja_JP.UTF-8"}
# U+8868 is 0x95 0x5C in code page 932.
HYO = "\u8868"
assert HYO.encode("cp932") == b"\x95\x5c"


def ansi_code_page(wine):
    """The ANSI code page that programs started in this prefix and environment get, as
    Wine records it for them, or None when it cannot be read."""
    result = wine.run("reg", "query", r"HKLM\System\CurrentControlSet\Control\Nls\CodePage",
                      "/v", "ACP", timeout=120)
    for line in result.stdout.decode("latin-1").splitlines():
        fields = line.split()
        if fields[:2] == ["ACP", "REG_SZ"] and len(fields) == 3:
            return fields[2]
    return None


@pytest.fixture(scope="module")
def wine_cp932():
    """A prefix of its own whose programs run with the Japanese locale."""
    prefix = prefix_path("wineprefix-cp932")
    script = REPO / "scripts" / "wine-prefix.sh"
    env = dict(os.environ, **JAPANESE)
    subprocess.run([str(script), "init", str(prefix)], check=True, env=env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wine = Wine(prefix)
    wine.env.update(JAPANESE)
    try:
        code_page = ansi_code_page(wine)
        if code_page != "932":
            pytest.skip(f"the Wine prefix runs with ANSI code page {code_page}, not 932: "
                        "is the ja_JP.UTF-8 locale generated (scripts/setup.sh)?")
        yield wine
    finally:
        subprocess.run([str(script), "stop", str(prefix)], check=False, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def product(tmp_path_factory):
    root = tmp_path_factory.mktemp("product")
    tree = write_product_tree(root / "tree", files=6, size=8192)
    return tree, pack(tree, root / "product.pkg")


def listing(root):
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("*"))


# out below an empty folder: a name that starts with the character, and one that ends
# with it, so that its last byte is 0x5C.
@pytest.mark.parametrize("name", [HYO + "a", "a" + HYO], ids=["character first", "character last"])
def test_install_run_creates_nothing_beside_its_base_folder_and_removes_it(
        wine_cp932, stub, product, workdir, name):
    tree, product_package = product
    setup_folder = workdir / "setup"
    setup_folder.mkdir()
    init_tree = write_installer_tree(setup_folder / "init-tree", report=setup_folder / "report.txt",
                                     wait_mutex_ms=60000)
    setup = make_installer(wine_cp932, stub, setup_folder / "setup.exe",
                           init=pack(init_tree, setup_folder / "init.pkg"), packet=product_package)
    outer = workdir / "outer"
    outer.mkdir()
    result = wine_cp932.run(setup, f"-out:{winpath(outer / name)}", cwd=workdir)
    assert result.returncode == 0, result.stdout
    report = read_report(setup_folder / "report.txt")
    # The installer started from the slot folder under the named folder, with the
    # product complete.
    cwd = (setup_folder / "report.txt").read_bytes().split(b"cwd=", 1)[1].split(b"\n", 1)[0]
    assert cwd.decode("utf-8") == winpath(outer / name / "install_data")
    assert (report["mutex_seen"], report["product_incomplete"]) == ("1", "0")
    assert listing(outer) == []


def test_unpack_run_fills_the_named_folder_only(wine_cp932, stub, product, workdir):
    tree, product_package = product
    setup_folder = workdir / "setup"
    setup_folder.mkdir()
    init_tree = write_installer_tree(setup_folder / "init-tree")
    setup = make_installer(wine_cp932, stub, setup_folder / "setup.exe",
                           init=pack(init_tree, setup_folder / "init.pkg"), packet=product_package)
    outer = workdir / "outer"
    outer.mkdir()
    name = f"{HYO}a\\b{HYO}"
    result = wine_cp932.run(setup, "-u", f"-out:{winpath(outer)}\\{name}", cwd=workdir)
    assert result.returncode == 0, result.stdout
    base = outer / f"{HYO}a" / f"b{HYO}"
    assert sorted(p.name for p in outer.iterdir()) == [f"{HYO}a"]
    assert sorted(p.name for p in base.parent.iterdir()) == [f"b{HYO}"]
    assert tree_digest(base / "install_data") == tree_digest(init_tree)
    assert tree_digest(base / "cv3_data") == tree_digest(tree)
