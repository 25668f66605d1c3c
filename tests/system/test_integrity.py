"""A damaged installer is refused, never installed damaged: bits flipped in the tail of
each compressed chunk (where the decoder alone notices nothing) give either a refusal that
leaves nothing of the slot, or the right files, in the stubs and in the tool alike. Older
packages without checks still install."""

import json
import random
import struct
import subprocess

import pytest

from setupkit_testing.installers import make_installer
from setupkit_testing.packages import chunk_spans, lzma_package, tree_stream
from setupkit_testing.paths import winpath
from setupkit_testing.trees import make_tree, read_tree, with_parents

_rng = random.Random(19)
PRODUCT = {
    "app/": None,
    "app/empty.txt": b"",
    # Larger than a chunk: crosses at least one chunk edge.
    "app/big.bin": bytes(_rng.getrandbits(8) for _ in range(30000)) * 2 + b"tail" * 5000,
    "app/settings.ini": b"[Config]\r\nvalue=1\r\n",
    "readme.txt": b"read me\n" * 3000,
    "z_empty": b"",
}
# The setup program's name is there so that inspect calls the installer side sound; the
# installers are only unpacked, never run.
INIT = {"module_config.ini": b"[Config]\r\nslient=1\r\n", "ZuDarazov.exe": b"MZ" + bytes(510)}

# Offsets from the end of each compressed chunk, and the bits flipped there.
TOOL_POSITIONS = [1, 3, 8, 21, 48]
TOOL_BITS = [0x01, 0x80]
STUB_POSITIONS = {"x64": [1, 21], "i686": [8]}


def product_package(checks=True):
    return lzma_package(*tree_stream(PRODUCT, checks), cuts=(0.15, 0.3, 0.6, 0.85))


@pytest.fixture(scope="module")
def sound_installer(wine, win64_stub, tmp_path_factory):
    """The sound installer's bytes, made once: each test writes its flipped copies."""
    folder = tmp_path_factory.mktemp("sound")
    (folder / "init.pkg").write_bytes(lzma_package(*tree_stream(INIT, True)))
    package = product_package()
    (folder / "packet.pkg").write_bytes(package)
    setup = make_installer(wine, win64_stub, folder / "sound.exe", init=folder / "init.pkg",
                           packet=folder / "packet.pkg")
    image = setup.read_bytes()
    start = image.find(package)
    assert start > 0 and image.find(package, start + 1) < 0
    return image, start, package


def flipped(image, start, package, chunk, back, bit):
    offset, size = chunk_spans(package)[chunk]
    data = bytearray(image)
    data[start + offset + size - back] ^= bit
    return bytes(data)


def test_tail_flips_are_refused_or_harmless_in_the_tool(setupkit_native, sound_installer,
                                                        workdir):
    image, start, package = sound_installer
    expected = with_parents(PRODUCT)
    silent, refused = [], 0
    for chunk in range(5):
        for back in TOOL_POSITIONS:
            for bit in TOOL_BITS:
                case = f"chunk {chunk}, byte -{back}, bit {bit:#x}"
                setup = workdir / "flipped.exe"
                setup.write_bytes(flipped(image, start, package, chunk, back, bit))
                base = workdir / f"out-{chunk}-{back}-{bit}"
                base.mkdir()
                (base / "before.txt").write_bytes(b"stays")
                unpacked = subprocess.run(
                    [str(setupkit_native), "unpack", "--quiet", str(setup), "-o", str(base)],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                inspected = subprocess.run(
                    [str(setupkit_native), "inspect", "--quiet", str(setup)],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                # inspect judges as the engine does.
                assert inspected.returncode == unpacked.returncode, (case, inspected.stderr)
                assert (base / "before.txt").read_bytes() == b"stays", case
                if unpacked.returncode == 0:
                    if read_tree(base / "cv3_data") != expected:
                        silent.append(case)
                    continue
                refused += 1
                assert unpacked.returncode == 1, (case, unpacked.stderr)
                assert b"(error 23)" in unpacked.stderr or b"(error 13)" in unpacked.stderr, case
                # The run stands or falls whole: the sound installer slot goes too.
                assert sorted(p.name for p in base.iterdir()) == ["before.txt"], case
    assert silent == []
    # The table is about the tail, where most flips change the data or the stream's end.
    assert refused > 0


def test_tail_flips_are_refused_or_harmless_in_the_stub(wine, stub, stub_id, sound_installer,
                                                        workdir):
    image, start, package = sound_installer
    refused = 0
    for chunk in range(5):
        for back in STUB_POSITIONS[stub_id]:
            case = f"chunk {chunk}, byte -{back}"
            setup = workdir / f"flipped-{chunk}-{back}.exe"
            setup.write_bytes(flipped(image, start, package, chunk, back, 0x04))
            base = workdir / f"out-{chunk}-{back}"
            base.mkdir()
            # The stub under test unpacks the installer named by `in`.
            result = wine.run(stub, "-u", f"-in:{winpath(setup)}", f"-out:{winpath(base)}",
                              cwd=workdir)
            if result.returncode == 0:
                assert read_tree(base / "cv3_data") == with_parents(PRODUCT), case
            else:
                refused += 1
                assert result.returncode == 1, case
                assert list(base.iterdir()) == [], case
    assert refused > 0


def test_packages_without_checks_and_any_table_size_still_install(wine, stub, setupkit_native,
                                                                   workdir):
    """Packages made before checks hold zeros in the check words; tableSize is not read."""
    (workdir / "init.pkg").write_bytes(lzma_package(*tree_stream(INIT, False)))
    packet = bytearray(product_package(checks=False))
    packet[8:12] = struct.pack("<I", 12345)
    (workdir / "packet.pkg").write_bytes(packet)
    setup = make_installer(wine, stub, workdir / "old.exe", init=workdir / "init.pkg",
                           packet=workdir / "packet.pkg")
    result = wine.run(setup, "-u", f"-out:{winpath(workdir / 'out')}", cwd=workdir)
    assert result.returncode == 0
    assert read_tree(workdir / "out" / "cv3_data") == with_parents(PRODUCT)
    assert read_tree(workdir / "out" / "install_data") == INIT
    inspected = subprocess.run([str(setupkit_native), "inspect", "--no-entries", str(setup)],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert inspected.returncode == 0, inspected.stderr
    assert inspected.stdout.count(b"checksums: none present") == 2


def test_inspect_reports_checksums_per_slot(setupkit_native, sound_installer, workdir):
    image, start, package = sound_installer
    (workdir / "setup.exe").write_bytes(image)
    result = subprocess.run([str(setupkit_native), "inspect", "--json", str(workdir / "setup.exe")],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    slots = {s["section"]: s for s in json.loads(result.stdout)["slots"]}
    files = sum(1 for content in PRODUCT.values() if content is not None)
    assert slots[".packet"]["checksums"] == {"present": True, "verified": True, "files": files}
    assert slots[".init"]["checksums"] == {"present": True, "verified": True, "files": len(INIT)}
    text = subprocess.run([str(setupkit_native), "inspect", "--no-entries",
                           str(workdir / "setup.exe")],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert text.stdout.count(b"checksums: present") == 2
    # Damaged in a file's bytes: found, named, and the package is not sound.
    (workdir / "bad.exe").write_bytes(flipped(image, start, package, 4, 1, 0x04))
    text = subprocess.run([str(setupkit_native), "inspect", "--no-entries",
                           str(workdir / "bad.exe")],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert text.returncode == 1
    assert b"slot .packet: " in text.stderr


def test_checks_hold_when_the_entry_table_spans_chunks(setupkit_native, wine, win64_stub, workdir):
    """inspect keeps the table aside until it is whole, then checks the bytes that went by;
    unpack decodes whole chunks: both find the same damaged file, and `setupkit make` will
    not embed it (the damaged installer comes from the stub's own make mode)."""
    tree = {"a/": None, "a/x.bin": bytes(range(256)) * 50, "a/e": b"", "b.txt": b"hello" * 100}
    stream, entries, files, table_size = tree_stream(tree, True)
    n = len(stream)
    cuts = (30 / n, 60 / n, 130 / n, 0.9)  # the 96-byte table lies in chunks 0 to 2
    (workdir / "init.pkg").write_bytes(lzma_package(*tree_stream(INIT, True)))
    damaged = bytearray(stream)
    damaged[table_size + 200] ^= 0x01  # in a/x.bin
    for name, data, sound in [("good", stream, True), ("bad", bytes(damaged), False)]:
        (workdir / f"{name}.pkg").write_bytes(lzma_package(data, entries, files, table_size,
                                                           cuts=cuts))
        setup = workdir / f"{name}.exe"
        made = subprocess.run([str(setupkit_native), "make", "--stub", str(win64_stub), "--init",
                               str(workdir / "init.pkg"), "--packet", str(workdir / f"{name}.pkg"),
                               "-o", str(setup), "-q"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if sound:
            assert made.returncode == 0, made.stderr
        else:
            assert made.returncode == 1 and not setup.exists()
            assert b"does not match its checksum: entry 2 (a\\x.bin)" in made.stderr
            make_installer(wine, win64_stub, setup, init=workdir / "init.pkg",
                           packet=workdir / f"{name}.pkg")
        inspected = subprocess.run([str(setupkit_native), "inspect", "--no-entries", str(setup)],
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        unpacked = subprocess.run([str(setupkit_native), "unpack", "-q", str(setup), "-o",
                                   str(workdir / name)],
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if sound:
            assert inspected.returncode == 0 and unpacked.returncode == 0, inspected.stderr
            assert read_tree(workdir / name / "cv3_data") == with_parents(tree)
        else:
            assert inspected.returncode == 1 and unpacked.returncode == 1
            assert b"does not match its checksum: entry 2 (a\\x.bin)" in inspected.stderr
            assert b"(error 23)" in unpacked.stderr
            assert not (workdir / name / "cv3_data").exists()
