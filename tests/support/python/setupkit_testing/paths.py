"""Where the repository, its builds and their programs are, and how Wine names a path."""

import os
import shutil
from pathlib import Path

REPO = Path(__file__).resolve().parents[4]
BUILD = Path(os.environ.get("SETUPKIT_BUILD_ROOT", REPO / "build"))


def build_path(preset, *parts):
    return BUILD / preset / Path(*parts)


def built(preset, *parts):
    """A program of a build, which must have been built."""
    path = build_path(preset, *parts)
    assert path.is_file(), f"{path} is missing: build the {preset} preset first"
    return path


def stub_path(preset):
    return build_path(preset, "src", "app", "setupstub.exe")


def fixture_path(name):
    """A test program of the win64 build (tests/fixtures)."""
    return build_path("win64", "tests", "fixtures", name)


NATIVE_SETUPKIT = build_path("native", "src", "tools", "setupkit", "setupkit")


def build_setting(preset, name):
    """A cache variable of a configured build, or None."""
    cache = build_path(preset, "CMakeCache.txt")
    if cache.is_file():
        for line in cache.read_text().splitlines():
            key, _, value = line.partition("=")
            if key.partition(":")[0] == name:
                return value
    return None


def pe_corpus_setting():
    """The folder of the shared corpus of hand-made PE files as the native build was
    configured with it (SETUPKIT_PE_CORPUS), whether or not it is there."""
    return build_setting("native", "SETUPKIT_PE_CORPUS")


def pe_corpus():
    """The shared PE corpus folder, or None when it is not there."""
    folder = pe_corpus_setting()
    return Path(folder).resolve() if folder and Path(folder).is_dir() else None


def winpath(path):
    """The Windows path under which Wine's Z: drive shows a Linux path."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def read_i686_route():
    """How 32-bit programs run on this machine (scripts/i686-setup.sh): a dict with at
    least "route" (native, wow64, emulated or none) and "reason"."""
    values = {"route": "none", "reason": "build/i686-route is missing: run scripts/setup.sh"}
    path = Path(os.environ.get("SETUPKIT_I686_ROUTE_FILE", REPO / "build" / "i686-route"))
    if path.is_file():
        for line in path.read_text().splitlines():
            key, _, value = line.partition("=")
            values[key] = value
    return values


def fresh_folder(path):
    """An empty folder at path: whatever was there is removed first."""
    path = Path(path)
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path
