"""What a vendor installs: the Debian package of the tool with both stubs, unpacked into a
fresh root, makes working installers with its own stubs; and the stubs are the same bytes
whichever folder builds them."""

import os
import subprocess
from pathlib import Path

import pytest

from conftest import STUBS
from setupkit_testing.installers import write_installer_tree, write_product_tree
from setupkit_testing.paths import REPO, built, winpath
from setupkit_testing.trees import tree_digest

STUB_FILES = {"i686": ("win32", "setupstub-i686.exe"), "x64": ("win64", "setupstub-x64.exe")}


def run(*args, cwd=None, env=None):
    return subprocess.run([str(a) for a in args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)


def test_package_holds_the_tool_and_both_stubs(deb, installed):
    assert deb.name.startswith("setupkit_") and deb.name.endswith("_amd64.deb")
    fields = run("dpkg-deb", "-f", deb, "Package", "Architecture", "Depends", "Recommends").stdout
    assert "Package: setupkit" in fields and "Architecture: amd64" in fields
    assert "libc6" in fields
    assert "Recommends: osslsigncode" in fields  # the signing options' short form runs it
    tool = installed / "usr" / "bin" / "setupkit"
    assert os.access(tool, os.X_OK)
    for arch, (preset, name) in STUB_FILES.items():
        shipped = installed / "usr" / "share" / "setupkit" / name
        assert shipped.read_bytes() == built(preset, "src", "app", "setupstub.exe").read_bytes()
    version = run(tool, "--version").stdout
    for arch, (preset, name) in STUB_FILES.items():
        assert f"stub {arch}: 1." in version and f"usr/share/setupkit/{name})" in version


@pytest.mark.parametrize("arch", sorted(STUBS))
def test_installed_tool_makes_a_working_installer(installed, wine, workdir, arch):
    init = write_installer_tree(workdir / "init", wait_mutex_ms=0)
    product = write_product_tree(workdir / "product", files=6)
    setup = workdir / "setup.exe"
    # i686 is the default; the x64 stub is chosen by name.
    chosen = [] if arch == "i686" else ["--arch", arch]
    result = run(installed / "usr" / "bin" / "setupkit", "build", "--installer-side", init,
                 "--product", product, "-o", setup, *chosen, "--inspect")
    assert result.returncode == 0, result.stderr
    assert "result: sound" in result.stdout
    assert wine.run(setup, "-u", f"-out:{winpath(workdir / 'out')}", cwd=workdir).returncode == 0
    assert tree_digest(workdir / "out" / "install_data") == tree_digest(init)
    assert tree_digest(workdir / "out" / "cv3_data") == tree_digest(product)


@pytest.mark.parametrize("arch", sorted(STUB_FILES))
def test_stub_builds_to_the_same_bytes_in_another_folder(arch, tmp_path):
    preset = STUB_FILES[arch][0]
    # Another depth and name, so that a build path or a link time would show.
    folder = tmp_path / "somewhere" / "else" / f"{preset}-again"
    env = dict(os.environ, CCACHE_DISABLE="1")
    result = run("cmake", "--preset", preset, "-B", folder, "-DSETUPKIT_BUILD_TESTS=OFF",
                 cwd=REPO, env=env)
    assert result.returncode == 0, result.stderr
    result = run("cmake", "--build", folder, "--target", "setupstub", cwd=REPO, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    again = (folder / "src" / "app" / "setupstub.exe").read_bytes()
    assert again == built(preset, "src", "app", "setupstub.exe").read_bytes()
