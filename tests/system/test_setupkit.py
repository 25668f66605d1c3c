"""The vendor tool on Linux: inspect and unpack installers made by the tool itself, and
the same results as the stub's own modes under Wine."""

import json
import os
import resource
import shutil
import signal
import struct
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import file_lock
from setupkit_testing.installers import (NATIVE_SETUPKIT, pack, write_installer_tree,
                                         write_product_tree)
from setupkit_testing.packages import package_of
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


def _cut_in_section_table(image):
    lfanew, = struct.unpack_from("<i", image, 0x3C)
    return image[:lfanew + 264 + 10]


def _no_pe_signature(image):
    lfanew, = struct.unpack_from("<i", image, 0x3C)
    return image[:lfanew] + b"PF" + image[lfanew + 2:]


@pytest.mark.parametrize("damage, fault", [
    (_cut_in_section_table, "section table past the end of the file"),
    (_no_pe_signature, "no PE signature"),
    (lambda image: b"MZ" + image[2:40], "file shorter than a DOS header"),
])
def test_inspect_names_what_makes_a_file_no_image(win64_stub, workdir, damage, fault):
    damaged = workdir / "damaged.exe"
    damaged.write_bytes(damage(win64_stub.read_bytes()))
    result = setupkit("inspect", damaged)
    assert result.returncode == 1
    assert f"Invalid PE file! ({fault})" in result.stderr, result.stderr
    result = setupkit("inspect", "--json", damaged)
    assert json.loads(result.stdout)["fault"] == f"not a sound image: Invalid PE file! ({fault})"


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
    """--best packages with content shared by identical files and chunks of unequal
    length: inspect finds them sound, and the stub and the tool unpack them exactly."""
    root, init, product, init_pkg, product_pkg = trees
    twins = workdir / "product"
    shutil.copytree(product, twins)
    twin = os.urandom(150000)
    (twins / "twin-a.bin").write_bytes(twin)
    (twins / "twins").mkdir()
    (twins / "twins" / "twin-b.bin").write_bytes(twin)
    setup = workdir / "best.exe"
    result = setupkit("build", "--installer-side", init, "--product", twins, "-o", setup,
                      "--stub", stub, "--best")
    assert result.returncode == 0, result.stderr
    inspected = setupkit("inspect", "--json", setup)
    report = json.loads(inspected.stdout)
    assert report["sound"] is True, inspected.stdout
    props = {c["props"] for s in report["slots"] for c in s["package"]["chunks"]}
    assert props != {"5d00000001"}, "--best kept the fixed dictionary"
    packet = report["slots"][1]["package"]
    # The twins' bytes are stored once: the files hold more than the unpacked stream.
    assert packet["diskBytes"] > packet["unpackedTotal"]
    assert len({c["unpackedSize"] for c in packet["chunks"]}) > 1
    assert wine.run(setup, "-u", f"-out:{winpath(workdir / 'out')}", cwd=workdir).returncode == 0
    assert tree_digest(workdir / "out" / "install_data") == tree_digest(init)
    assert tree_digest(workdir / "out" / "cv3_data") == tree_digest(twins)
    result = setupkit("unpack", setup, "-o", workdir / "tool")
    assert result.returncode == 0, result.stderr
    assert tree_digest(workdir / "tool" / "install_data") == tree_digest(init)
    assert tree_digest(workdir / "tool" / "cv3_data") == tree_digest(twins)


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
# a while to compress): fixtures from tests/fixtures/claimpackage.cpp. The lock keeps a
# worker from reading a package that another is still writing.
@pytest.fixture(scope="session")
def claim_packages():
    maker = built("native", "tests", "fixtures", "claimpackage")
    made = {}
    with file_lock(maker.parent / "claims.lock"):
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


def test_inspect_tells_what_overlapping_files_write(win32_stub, trees, claim_packages, workdir):
    root, init, product, init_pkg, product_pkg = trees
    package = claim_packages["overlap"]
    setup = make_with_tool(win32_stub, workdir / "setup.exe", init_pkg, package)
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


# ---------------------------------------------------------------------------------------
# What the stub would refuse is never written or called sound

# The longest product file path that fits the default budget: a base folder of 66
# characters, "cv3_data\" (9) and the name make 259, the longest path Windows opens.
LONGEST_FITTING = 259 - 66 - 9


def long_product(root, name_length):
    """A product tree holding one file whose name (folder included) is this long."""
    folder = "d" * 100
    name = folder + "\\" + "f" * (name_length - len(folder) - 1)
    (root / folder).mkdir(parents=True)
    (root / folder / name.split("\\")[1]).write_bytes(b"x")
    return root, name


# label, name length, extra arguments, exit code, what stderr holds ("{name}" the entry)
BUDGET_CASES = [
    ("the longest path that fits", LONGEST_FITTING, [], 0, None),
    ("one character beyond", LONGEST_FITTING + 1, [], 1,
     f'the file "{{name}}" ({LONGEST_FITTING + 1} characters) under cv3_data\\ in a base folder '
     "of 66 characters makes a path of 260 characters, beyond the 259"),
    ("beyond, under a shorter base folder", LONGEST_FITTING + 1, ["--base-length", "65"], 0, None),
    ("a longer base folder", LONGEST_FITTING - 9, ["--base-length", "76"], 1,
     "in a base folder of 76 characters makes a path of 260 characters"),
]


@pytest.mark.parametrize("command", ["build --inspect", "pack", "make", "inspect"])
@pytest.mark.parametrize("label,length,extra,code,message", BUDGET_CASES,
                         ids=[case[0] for case in BUDGET_CASES])
def test_paths_are_measured_against_the_base_folder_budget(win32_stub, trees, workdir, command,
                                                           label, length, extra, code, message):
    root, init, product, init_pkg, product_pkg = trees
    tree, name = long_product(workdir / "product", length)
    package = workdir / "product.pkg"
    package.write_bytes(package_of([(name.split("\\")[0] + "\\", None), (name, b"x")]))
    setup = workdir / "setup.exe"
    written = setup
    if command == "build --inspect":
        result = setupkit("build", "--installer-side", init, "--product", tree, "-o", setup,
                          "--stub", win32_stub, "--inspect", *extra)
    elif command == "pack":
        written = workdir / "packed.pkg"
        result = setupkit("pack", tree, "-o", written, "--slot", "packet", *extra)
    elif command == "make":
        result = setupkit("make", "--stub", win32_stub, "--init", init_pkg, "--packet", package,
                          "-o", setup, *extra)
    else:
        # An installer that holds the package whatever the budget: a base folder of 3.
        assert setupkit("make", "--stub", win32_stub, "--init", init_pkg, "--packet", package,
                        "-o", setup, "--base-length", "3").returncode == 0
        result = setupkit("inspect", "--no-entries", setup, *extra)
    assert result.returncode == code, result.stderr
    if message is None:
        assert written.is_file()
        return
    assert message.format(name=name) in result.stderr, result.stderr
    assert command == "inspect" or not written.exists()


def run_on_terminal(*args):
    """The tool with standard error on a terminal, where it shows its packing progress."""
    primary, secondary = os.openpty()
    try:
        process = subprocess.Popen([str(NATIVE_SETUPKIT), *map(str, args)],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=secondary)
        os.close(secondary)
        secondary = None
        shown = b""
        while True:
            try:
                piece = os.read(primary, 65536)
            except OSError:  # the terminal closes with the process
                break
            if not piece:
                break
            shown += piece
        return process.wait(timeout=120), shown.decode(errors="replace")
    finally:
        os.close(primary)
        if secondary is not None:
            os.close(secondary)


def test_build_refuses_a_long_product_path_before_it_compresses(win32_stub, trees, workdir):
    """The budget is checked on the folders as listed: no packing progress, no spool, no
    output, and the product's own message rather than the make step's refusal."""
    _, init, _, _, _ = trees
    tree, name = long_product(workdir / "product", LONGEST_FITTING + 1)
    # Enough to compress for the progress line to show if packing started.
    (tree / "large.bin").write_bytes(os.urandom(1 << 20) * 12)
    out = workdir / "out"
    out.mkdir()
    code, shown = run_on_terminal("build", "--installer-side", init, "--product", tree,
                                  "-o", out / "setup.exe", "--stub", win32_stub)
    assert code == 1, shown
    assert (f'setupkit build: product: path too long: the file "{name}" '
            f"({LONGEST_FITTING + 1} characters) under cv3_data\\") in shown, shown
    assert "packing:" not in shown
    assert "not a package the stub accepts" not in shown
    assert list(out.iterdir()) == []


def write_tree(root, files):
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return root


# label, the installer side's files, the product's files, what stderr holds
BUILD_REFUSALS = [
    ("no setup program", {"module_config.ini": b"", "setup.exe": b"MZ"}, {"a.txt": b"a"},
     "installer side: no setup program: the installer side needs ZuDarazov.exe at its top"),
    ("the setup program in a subfolder", {"sub/ZuDarazov.exe": b"MZ"}, {"a.txt": b"a"},
     "installer side: no setup program"),
    ("a console device in the product", {"ZuDarazov.exe": b"MZ"}, {"bin/CONIN$": b"x"},
     'product: name of a device: "bin\\CONIN$"'),
    ("a clock device with an extension", {"ZuDarazov.exe": b"MZ"}, {"clock$.txt": b"x"},
     'product: name of a device: "clock$.txt"'),
]


@pytest.mark.parametrize("label,installer_side,product,message", BUILD_REFUSALS,
                         ids=[case[0] for case in BUILD_REFUSALS])
def test_build_refuses_what_the_stub_would_refuse_or_not_start(win32_stub, workdir, label,
                                                               installer_side, product, message):
    init = write_tree(workdir / "init", installer_side)
    tree = write_tree(workdir / "product", product)
    setup = workdir / "setup.exe"
    result = setupkit("build", "--installer-side", init, "--product", tree, "-o", setup,
                      "--stub", win32_stub, "--inspect")
    assert result.returncode == 1 and message in result.stderr, result.stderr
    assert not setup.exists()


def test_build_takes_the_setup_program_in_any_letter_case(win32_stub, workdir):
    init = write_tree(workdir / "init", {"zudarazov.EXE": b"MZ"})
    tree = write_tree(workdir / "product", {"a.txt": b"a"})
    result = setupkit("build", "--installer-side", init, "--product", tree, "-o",
                      workdir / "setup.exe", "--stub", win32_stub, "--inspect")
    assert result.returncode == 0, result.stderr


def test_pack_refuses_device_names_naming_the_entry(workdir):
    tree = write_tree(workdir / "tree", {"ok.txt": b"a", "docs/conout$.log": b"x"})
    result = setupkit("pack", tree, "-o", workdir / "p.pkg")
    assert result.returncode == 1
    assert 'name of a device: "docs\\conout$.log"' in result.stderr, result.stderr
    assert not (workdir / "p.pkg").exists()


def test_inspect_refuses_an_installer_side_without_the_setup_program(win32_stub, trees, workdir):
    root, init, product, init_pkg, product_pkg = trees
    side = workdir / "side.pkg"
    side.write_bytes(package_of([("module_config.ini", b""), ("setup.exe", b"MZ")]))
    setup = workdir / "setup.exe"
    made = setupkit("make", "--stub", win32_stub, "--init", side, "--packet", product_pkg, "-o",
                    setup)
    assert made.returncode == 0, made.stderr
    assert "warning:" in made.stderr and "no setup program" in made.stderr
    result = setupkit("inspect", "--no-entries", setup)
    assert result.returncode == 1
    assert "slot .init: no setup program" in result.stderr, result.stderr


# label, the blob's bytes, exit code, what stderr holds
MAKE_BLOBS = [
    ("random bytes", bytes(range(256)) * 4, 1,
     "is not a package the stub accepts for .packet: header and chunk table"),
    ("a short file", b"MZ", 1, "is not a package the stub accepts for .packet"),
    ("an empty file", b"", 0, "is empty: the .packet section carries no package"),
]


@pytest.mark.parametrize("form", ["gnu", "stub"])
@pytest.mark.parametrize("label,blob,code,message", MAKE_BLOBS, ids=[c[0] for c in MAKE_BLOBS])
def test_make_checks_each_blob_with_the_stubs_reader(win32_stub, trees, workdir, form, label,
                                                     blob, code, message):
    root, init, product, init_pkg, product_pkg = trees
    packet = workdir / "packet.bin"
    packet.write_bytes(blob)
    setup = workdir / "setup.exe"
    if form == "gnu":
        args = ["--stub", win32_stub, "--init", init_pkg, "--packet", packet, "-o", setup]
    else:
        args = [f"-in:{win32_stub}", f"-out:{setup}", f"-.init:{init_pkg}", f"-.packet:{packet}"]
    result = setupkit("make", *args)
    assert result.returncode == code, result.stderr
    assert message in result.stderr, result.stderr
    assert setup.exists() == (code == 0)
    if code == 0:
        assert payload_of(setup, ".packet") == b""


def test_make_quiet_says_nothing_of_an_empty_blob(win32_stub, trees, workdir):
    root, init, product, init_pkg, product_pkg = trees
    empty = workdir / "empty.bin"
    empty.write_bytes(b"")
    result = setupkit("make", "--stub", win32_stub, "--init", init_pkg, "--packet", empty, "-o",
                      workdir / "setup.exe", "-q")
    assert result.returncode == 0 and result.stderr == "", result.stderr
