"""Products as large as the format allows unpack and install on both stubs: 3.5 GiB of zero
files (a tiny installer, so only the unpacked size is large) and 1 GiB of random bytes (an
installer as large as its product). Opt-in: they need gigabytes of disk and minutes per stub,
so they run only with SETUPKIT_LARGE_TESTS=1 (after a native-release build); bench/memory-bench.sh measures their memory."""

import hashlib
import os
import subprocess

import pytest

from setupkit_testing.installers import pack, read_report, write_installer_tree
from setupkit_testing.paths import built, winpath

pytestmark = pytest.mark.skipif(os.environ.get("SETUPKIT_LARGE_TESTS") != "1",
                                reason="gigabyte products: set SETUPKIT_LARGE_TESTS=1")

MIB = 1 << 20
# kind: (files, MiB per file)
PRODUCTS = {"zeros": (14, 256), "random": (16, 64)}


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(16 * MIB):
            h.update(block)
    return h.hexdigest()


def tree_digests(root):
    return {p.relative_to(root).as_posix(): digest(p) for p in sorted(root.rglob("*"))
            if p.is_file()}


@pytest.fixture(scope="module")
def setupkit_release():
    """The optimised tool: the sanitised one would take most of an hour to pack a gigabyte."""
    return built("native-release", "src", "tools", "setupkit", "setupkit")


@pytest.fixture(scope="module")
def large_packages(tmp_path_factory, setupkit_release):
    """{kind: (package, {file: sha256})}, packed once for the module."""
    root = tmp_path_factory.mktemp("large")
    packages = {}
    for kind, (count, mib) in PRODUCTS.items():
        tree = root / f"{kind}-tree" / "app"
        tree.mkdir(parents=True)
        for i in range(count):
            with open(tree / f"part{i:02}.bin", "wb") as f:
                if kind == "zeros":
                    f.truncate(mib * MIB)  # sparse: cheap to make and to pack
                else:
                    f.write(os.urandom(mib * MIB))
        # What the setup program checks once the mutex appears: each file at its full size.
        (tree.parent / "manifest.txt").write_text(
            "".join(f"app\\part{i:02}.bin {mib * MIB}\r\n" for i in range(count)))
        packages[kind] = (pack(tree.parent, root / f"{kind}.pkg", setupkit_release),
                          tree_digests(tree.parent))
    return packages


def make(setupkit, stub, output, init, packet):
    made = subprocess.run([str(setupkit), "make", "--stub", str(stub), "--init", str(init),
                           "--packet", str(packet), "-o", str(output), "-q"],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    assert made.returncode == 0, made.stderr
    return output


@pytest.mark.parametrize("kind", sorted(PRODUCTS))
def test_large_product_unpacks(wine, stub, setupkit_release, large_packages, kind, workdir):
    package, expected = large_packages[kind]
    init = pack(write_installer_tree(workdir / "init-tree"), workdir / "init.pkg")
    setup = make(setupkit_release, stub, workdir / "setup.exe", init, package)
    base = workdir / "out"
    result = wine.run(setup, "-u", f"-out:{winpath(base)}", cwd=workdir, timeout=3600)
    assert result.returncode == 0, result
    assert tree_digests(base / "cv3_data") == expected


@pytest.mark.parametrize("kind", sorted(PRODUCTS))
def test_large_product_installs(wine, stub, setupkit_release, large_packages, kind, workdir):
    """The setup program sees the whole product once the mutex appears, and the folder goes:
    for zeros the unpacked size is what is large, for random bytes the installer itself."""
    package, _ = large_packages[kind]
    report = workdir / "report.txt"
    init = pack(write_installer_tree(workdir / "init-tree", report=report, wait_mutex_ms=3600000),
                workdir / "init.pkg")
    setup = make(setupkit_release, stub, workdir / "setup.exe", init, package)
    base = workdir / "base"
    result = wine.run(setup, f"-out:{winpath(base)}", cwd=workdir, timeout=3600)
    assert result.returncode == 0, result
    record = read_report(report)
    assert record["mutex_seen"] == "1"
    assert int(record["product_files"]) == PRODUCTS[kind][0]
    assert record["product_incomplete"] == "0"
    assert not base.exists()
