"""The vendor tool on Linux: inspect and unpack installers made by the tool itself, and
the same results as the stub's own modes under Wine."""

import json
import os
import resource
import signal
import struct
import subprocess
import tempfile
from pathlib import Path

import pytest

from setupkit_testing.installers import (NATIVE_SETUPKIT, pack, write_installer_tree,
                                         write_product_tree)
from setupkit_testing.paths import built, winpath
from setupkit_testing.pe import patch_section, payload_of
from setupkit_testing.trees import tree_digest

COMMANDS = ["build", "pack", "make", "unpack", "inspect", "extract-package"]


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
    if damage == "chunk offset":
        patch_section(setup, ".packet", at={16 + 4: struct.pack("<I", 0x7FFFFFF0)})
    elif damage == "chunk bytes":
        # Garble chunk 2's stream behind its five range-coder bytes.
        offset, = struct.unpack_from("<I", payload_of(setup, ".packet"), 16 + 2 * 24 + 4)
        patch_section(setup, ".packet", at={offset + 5: b"\xff" * 32})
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


# Every way of writing the same make: GNU-style options and the stub's own forms.
MAKE_FORMS = {
    "long options": lambda s, i, p, o: ["--stub", s, "--init", i, "--packet", p, "-o", o],
    "with equals": lambda s, i, p, o: [f"--stub={s}", f"--init={i}", f"--packet={p}", f"--out={o}"],
    "stub's options": lambda s, i, p, o: [f"-in:{s}", f"-out:{o}", f"-.init:{i}", f"-.packet:{p}"],
    "stub's options, other case and -m": lambda s, i, p, o: ["-m", f"/IN:{s}", f"-Out:{o}",
                                                             f"-.INIT:{i}", f"-.packet:{p}"],
}


def test_make_forms_write_the_same_installer(win32_stub, trees, workdir):
    root, init, product, init_pkg, product_pkg = trees
    made = {}
    for label, form in MAKE_FORMS.items():
        out = workdir / f"{len(made)}.exe"
        result = setupkit("make", *form(win32_stub, init_pkg, product_pkg, out))
        assert result.returncode == 0, (label, result.stdout, result.stderr)
        made[label] = out.read_bytes()
    assert len(set(made.values())) == 1, "forms differ: " + ", ".join(made)


@pytest.mark.parametrize("args,message", [
    (["--init", "a.pkg"], "-o FILE is needed"),
    (["-in:stub.exe", "-.init:a.pkg"], "-out:FILE is needed"),
    (["-in:stub.exe", "-out:x.exe", "--init", "a.pkg"], "malformed"),
    (["--stub", "s.exe", "--arch", "x64", "-o", "x.exe"], "not both"),
    (["--arch", "arm", "-o", "x.exe"], "unknown architecture"),
    (["--frobnicate", "-o", "x.exe"], "unknown option '--frobnicate'"),
    (["-o"], "needs a value"),
])
def test_make_usage_errors_exit_2(workdir, args, message):
    result = setupkit("make", *args, cwd=workdir)
    assert result.returncode == 2 and message in result.stderr, result.stderr
    assert not any(workdir.iterdir())


def test_default_stub_is_the_built_i686_one_and_arch_picks_x64(win32_stub, win64_stub, trees,
                                                                workdir):
    root, init, product, init_pkg, product_pkg = trees
    for arch, stub in ((None, win32_stub), ("x64", win64_stub)):
        chosen = ["--arch", arch] if arch else []
        assert setupkit("make", *chosen, "--init", init_pkg, "-o", workdir / "default.exe"
                        ).returncode == 0
        assert setupkit("make", "--stub", stub, "--init", init_pkg, "-o", workdir / "named.exe"
                        ).returncode == 0
        assert (workdir / "default.exe").read_bytes() == (workdir / "named.exe").read_bytes()
    version = setupkit("--version").stdout
    assert version.startswith("setupkit 1.") and "stub i686: 1." in version
    assert f"({win64_stub})" in version


def test_build_equals_pack_and_make_and_is_repeatable(win32_stub, trees, workdir):
    root, init, product, init_pkg, product_pkg = trees
    by_hand = make_with_tool(win32_stub, workdir / "by-hand.exe", init_pkg, product_pkg)
    outputs = []
    for jobs in ("1", "3"):
        out = workdir / f"built-{jobs}.exe"
        result = setupkit("build", "--installer-side", init, "--product", product, "-o", out,
                          "--stub", win32_stub, "--jobs", jobs, "--inspect")
        assert result.returncode == 0, result.stderr
        assert "installer side" in result.stdout and "product" in result.stdout
        assert result.stdout.rstrip().endswith("result: sound")
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1] == by_hand.read_bytes()
    assert sorted(p.name for p in workdir.iterdir()) == ["built-1.exe", "built-3.exe",
                                                         "by-hand.exe"]
    quiet = setupkit("build", "--installer-side", init, "--product", product, "-o",
                     workdir / "quiet.exe", "--stub", win32_stub, "-q", "--inspect")
    assert quiet.returncode == 0 and quiet.stdout == "" and quiet.stderr == ""


@pytest.mark.parametrize("args,code,message", [
    (["--product", "P", "-o", "x.exe"], 2, "--installer-side, --product and -o are needed"),
    (["--installer-side", "I", "--product", "P", "-o", "x.exe", "--jobs", "0"], 2, "--jobs"),
    (["--installer-side", "missing", "--product", "missing", "-o", "x.exe"], 1, "not a folder"),
])
def test_build_refusals(win32_stub, workdir, args, code, message):
    result = setupkit("build", "--stub", win32_stub, *args, cwd=workdir)
    assert result.returncode == code and message in result.stderr, result.stderr
    assert not any(workdir.iterdir())


def test_best_packages_unpack_to_the_same_trees_in_the_stub(wine, stub, trees, workdir):
    root, init, product, init_pkg, product_pkg = trees
    setup = workdir / "best.exe"
    result = setupkit("build", "--installer-side", init, "--product", product, "-o", setup,
                      "--stub", stub, "--best")
    assert result.returncode == 0, result.stderr
    report = json.loads(setupkit("inspect", "--json", setup).stdout)
    props = {c["props"] for s in report["slots"] for c in s["package"]["chunks"]}
    assert props != {"5d00000001"}, "--best kept the fixed dictionary"
    assert wine.run(setup, "-u", f"-out:{winpath(workdir / 'out')}", cwd=workdir).returncode == 0
    assert tree_digest(workdir / "out" / "install_data") == tree_digest(init)
    assert tree_digest(workdir / "out" / "cv3_data") == tree_digest(product)


def test_inspect_json_describes_a_sound_and_a_damaged_installer(win32_stub, trees, workdir):
    root, init, product, init_pkg, product_pkg = trees
    setup = make_with_tool(win32_stub, workdir / "setup.exe", init_pkg, product_pkg)
    result = setupkit("inspect", "--json", setup)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["sound"] is True and report["fault"] is None
    assert report["image"]["format"] == "PE32"
    names = [s["name"] for s in report["image"]["sections"]]
    assert names[-2:] == [".init", ".packet"]
    packet = report["slots"][1]
    assert (packet["section"], packet["folder"], packet["sound"]) == (".packet", "cv3_data", True)
    assert packet["package"]["size"] == product_pkg.stat().st_size
    assert packet["notChecked"] is None and packet["package"]["sharesData"] is False
    assert packet["package"]["diskBytes"] == sum(
        p.stat().st_size for p in product.rglob("*") if p.is_file())
    assert [c["check"] for c in packet["checks"]] == (
        ["header and chunk table"] + [f"chunk {k}" for k in range(5)] + ["entry table",
                                                                         "checksums"])
    entries = {e["name"]: e for e in packet["entries"]}
    assert entries["manifest.txt"]["size"] == (product / "manifest.txt").stat().st_size
    assert entries["dir0\\"]["folder"] is True

    only_init = make_with_tool(win32_stub, workdir / "only-init.exe", init_pkg)
    result = setupkit("inspect", "--json", "--no-entries", only_init)
    assert result.returncode == 1
    report = json.loads(result.stdout)
    assert report["sound"] is False and report["fault"] == "slot .packet: no such section"
    assert report["slots"][0]["sound"] is True and "entries" in report["slots"][0]
    assert report["slots"][0]["entries"] == []
    assert report["slots"][1]["present"] is False

    text = workdir / "readme.txt"
    text.write_text("no image")
    result = setupkit("inspect", "--json", text)
    assert result.returncode == 1 and json.loads(result.stdout)["image"] is None
    assert setupkit("inspect", "-q", only_init).stdout == ""


# Packages that claim far more than they carry, made once per build (the 4 GiB one takes
# a while to compress): fixtures from tests/fixtures/claimpackage.cpp.
@pytest.fixture(scope="session")
def claim_packages():
    maker = built("native", "tests", "fixtures", "claimpackage")
    made = {}
    for kind in ("huge", "overlap"):
        path = maker.parent / f"claims-{kind}.pkg"
        if not path.is_file() or path.stat().st_mtime < maker.stat().st_mtime:
            subprocess.run([str(maker), kind, str(path)], check=True)
        made[kind] = path
    return made


def run_measured(args, env=None):
    """Runs a program and returns its result and its own peak resident memory in MiB, as
    GNU time reports it for that one process (the session's children include the fixture
    builders, whose peaks are not the tool's)."""
    with tempfile.NamedTemporaryFile("r") as report:
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *args], env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        kib = int(report.read().strip().splitlines()[-1])
    return result, kib / 1024


def test_inspect_judges_a_package_claiming_4_gib_within_bounded_memory(
        win32_stub, trees, claim_packages, workdir):
    init_pkg = trees[3]
    setup = make_with_tool(win32_stub, workdir / "setup.exe", init_pkg, claim_packages["huge"])
    assert setup.stat().st_size < 1 << 20
    # The sanitizer's shadow memory rules out a limit on address space; its own limit on
    # resident memory ends the tool as soon as it holds anything like the claimed size.
    env = dict(os.environ, ASAN_OPTIONS="hard_rss_limit_mb=512:quarantine_size_mb=16")
    result, peak = run_measured([str(NATIVE_SETUPKIT), "inspect", "--no-entries", str(setup)],
                                env=env)
    out = result.stdout
    assert "unpacks to 4294967104 bytes" in out, result.stderr
    assert "extraction writes 4294967040 bytes to disk" in out
    assert "check: entry table: 1 entries, 1 files: ok" in out
    assert result.returncode == 0 and out.rstrip().endswith("result: sound"), result.stderr
    assert peak < 512, peak


def test_inspect_tells_what_overlapping_files_write(win32_stub, claim_packages, workdir):
    package = claim_packages["overlap"]
    setup = make_with_tool(win32_stub, workdir / "setup.exe", package, package)
    result = setupkit("inspect", "--no-entries", setup)
    assert result.returncode == 0, result.stderr
    assert "extraction writes 2097152000 bytes to disk" in result.stdout
    assert "warning: the files share data" in result.stdout
    assert "--no-entries" in setupkit("inspect", "--help").stdout
    assert "MiB" in setupkit("inspect", "--help").stdout


def test_pack_failing_to_write_keeps_the_existing_output(trees, workdir):
    root, init, product, init_pkg, product_pkg = trees
    output = workdir / "out.pkg"
    output.write_bytes(b"previous package")

    def small_files():
        # Writes beyond 4 KiB fail (EFBIG) as on a full disk; the signal is ignored so that
        # the write returns its error.
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    result = subprocess.run([str(NATIVE_SETUPKIT), "pack", str(product), str(output)],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            preexec_fn=small_files)
    assert result.returncode == 1
    assert "cannot write" in result.stderr, result.stderr
    assert output.read_bytes() == b"previous package"
    assert sorted(p.name for p in workdir.iterdir()) == ["out.pkg"]


def test_unpack_into_its_own_folder_neither_follows_nor_opens_what_was_planted(
        win32_stub, trees, workdir):
    root, init, product, init_pkg, product_pkg = trees
    setup = make_with_tool(win32_stub, workdir / "setup.exe", init_pkg, product_pkg)
    outside = workdir / "home" / "config.ini"
    outside.parent.mkdir()
    outside.write_text("private")
    (workdir / "install_data").mkdir()
    (workdir / "install_data" / "module_config.ini").symlink_to(outside)
    (workdir / "cv3_data").mkdir()
    os.mkfifo(workdir / "cv3_data" / "manifest.txt")
    result = subprocess.run([str(NATIVE_SETUPKIT), "unpack", str(setup)], timeout=120,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert result.returncode == 1
    assert "slot .init" in result.stderr and "symbolic link" in result.stderr, result.stderr
    assert "slot .packet" in result.stderr and "pipe" in result.stderr, result.stderr
    assert outside.read_text() == "private"
    assert (workdir / "install_data" / "module_config.ini").is_symlink()
