"""Packages across implementations and builds: the packer's chunks against liblzma's raw
LZMA1 decoder, packages compressed by liblzma through the engine (natively and under
wine64), and the tool's refusals."""

import lzma
import os
import struct
import subprocess
import zlib

import pytest

from setupkit_testing.packages import LZMA1, PROPS, lzma_package, tree_stream
from setupkit_testing.paths import winpath
from setupkit_testing.trees import make_tree, read_tree, with_parents

TREE = {
    "Abc/": None,
    "Abc/x.dll": bytes(range(256)) * 300,
    "Abc/empty": b"",
    "Abc/deep/er/": None,
    "Abc/deep/er/most.txt": b"most\n" * 1000,
    "abd.ini": b"[Config]\nslient=1\n",
    "_last": os.urandom(40000),
    "only-folders/sub/": None,
}


@pytest.fixture(scope="session")
def setupkit(setupkit_native):
    return setupkit_native


def pack(setupkit, source, output):
    result = subprocess.run([str(setupkit), "pack", str(source), str(output)],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    return output.read_bytes()


def with_checks(stream, entries):
    """The stream with each file's CRC-32 in its entry, as the packer writes it: the kind
    word "CR32" at offset 12, the CRC of the content at offset 20; folders keep zeros."""
    stream = bytearray(stream)
    for i in range(entries):
        is_file, _, data_offset, _, size, _ = struct.unpack_from("<6I", stream, 24 * i)
        if is_file:
            content = bytes(stream[data_offset:data_offset + size])
            struct.pack_into("<4s", stream, 24 * i + 12, b"CR32")
            struct.pack_into("<I", stream, 24 * i + 20, zlib.crc32(content))
    return bytes(stream)


def chunks_of(package):
    for k in range(5):
        packed, offset, unpacked, props_size = struct.unpack_from("<4I", package, 16 + 24 * k)
        yield package[offset:offset + packed], unpacked, package[16 + 24 * k + 16:16 + 24 * k + 21]


def test_packer_chunks_decode_with_liblzma(setupkit, workdir):
    make_tree(workdir / "src", TREE)
    package = pack(setupkit, workdir / "src", workdir / "p.pkg")
    stream = b""
    for data, unpacked, props in chunks_of(package):
        assert props == PROPS
        decoder = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[LZMA1])
        # Without an end marker a decoder that is not told the size may run on past it
        # into stray bytes; the reader stops at unpackedSize, and so does this one.
        out = decoder.decompress(data, max_length=unpacked)
        assert len(out) == unpacked
        stream += out
    expected, entries, files, table_size = tree_stream(TREE)
    expected = with_checks(expected, entries)
    padded = expected + b"\0" * ((5 - len(expected) % 5) % 5)
    assert stream == padded
    assert struct.unpack_from("<4I", package, 0) == (entries, files, table_size, len(padded))


@pytest.mark.parametrize("build", ["native", "wine64"])
def test_liblzma_package_with_unequal_chunks_unpacks_exactly(build, setupkit, setupkit_exe,
                                                              wine, workdir):
    package = workdir / "liblzma.pkg"
    package.write_bytes(lzma_package(*tree_stream(TREE), cuts=[0.03, 0.1, 0.55, 0.9]))
    out = workdir / "out"
    if build == "native":
        result = subprocess.run([str(setupkit), "extract-package", str(package), str(out)],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    else:
        result = wine.run(setupkit_exe, "extract-package", winpath(package), winpath(out))
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert read_tree(out) == with_parents(TREE)


def test_windows_build_packs_the_same_bytes_and_unpacks_them(setupkit, setupkit_exe, wine,
                                                             workdir):
    make_tree(workdir / "src", TREE)
    native = pack(setupkit, workdir / "src", workdir / "native.pkg")
    result = wine.run(setupkit_exe, "pack", winpath(workdir / "src"), winpath(workdir / "w.pkg"))
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert (workdir / "w.pkg").read_bytes() == native
    result = wine.run(setupkit_exe, "extract-package", winpath(workdir / "native.pkg"),
                      winpath(workdir / "out"))
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert read_tree(workdir / "out") == with_parents(TREE)


def test_refused_package_writes_nothing_under_wine(setupkit, setupkit_exe, wine, workdir):
    make_tree(workdir / "src", {"evil.txt": b"x"})
    package = bytearray(pack(setupkit, workdir / "src", workdir / "p.pkg"))
    package[4:8] = struct.pack("<I", 2)  # fileCount one too high
    (workdir / "bad.pkg").write_bytes(package)
    result = wine.run(setupkit_exe, "extract-package", winpath(workdir / "bad.pkg"),
                      winpath(workdir / "out"))
    assert result.returncode == 1
    assert b"error 13" in result.stderr
    assert not (workdir / "out").exists()


@pytest.mark.parametrize("case", ["file", "missing", "symlink"])
def test_pack_refusals_exit_non_zero_without_output(case, setupkit, workdir):
    source = workdir / "src"
    if case == "file":
        source.write_bytes(b"not a folder")
    elif case == "symlink":
        make_tree(source, {"target": b"x"})
        (source / "link").symlink_to(source / "target")
    output = workdir / "out.pkg"
    result = subprocess.run([str(setupkit), "pack", str(source), str(output)],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr.startswith(b"setupkit pack: ")
    assert not output.exists()
