"""Packages made without the packer: the unpacked stream laid out as the packer lays it
out, and packages whose five chunks liblzma compressed (raw LZMA1, with end markers).
With checks=True each file entry carries the CRC-32 of its content, as the packer writes
it; without, the words are zero, as in packages made before checks."""

import lzma
import struct
import zlib

from .trees import with_parents

LZMA1 = {"id": lzma.FILTER_LZMA1, "dict_size": 1 << 24, "lc": 3, "lp": 0, "pb": 2}
PROPS = bytes([0x5D]) + struct.pack("<I", 1 << 24)
HEADER_AND_TABLE = 16 + 5 * 24
CHECK_CRC32 = 0x32335243  # "CR32": the check word holds the content's CRC-32


def entry_stream(entries, checks=False):
    """The unpacked stream of these entries, in this order, unpadded: (name as stored,
    bytes or None for a folder). Returns (stream, entries, files, table size)."""
    names = [name.encode("latin-1") for name, _ in entries]
    table_size = 24 * len(entries)
    data = b"".join(content for _, content in entries if content is not None)
    data_offset, name_offset, table = table_size, table_size + len(data), b""
    for (_, content), stored in zip(entries, names):
        if content is None:
            table += struct.pack("<6I", 0, name_offset, 0, 0, 0, 0)
        else:
            kind, check = (CHECK_CRC32, zlib.crc32(content)) if checks else (0, 0)
            table += struct.pack("<6I", 1, name_offset, data_offset, kind, len(content), check)
            data_offset += len(content)
        name_offset += len(stored) + 1
    stream = table + data + b"".join(n + b"\0" for n in names)
    files = sum(1 for _, content in entries if content is not None)
    return stream, len(entries), files, table_size


def tree_stream(tree, checks=False):
    """entry_stream of a tree ({'/'-separated name: bytes or None}) with its parent
    folders, in the packer's entry order."""
    def key(item):
        return [part.upper() for part in item[0].rstrip("/").split("/")]

    entries = sorted(with_parents(tree).items(), key=key)
    return entry_stream([(name.replace("/", "\\"), content) for name, content in entries],
                        checks)


def lzma_package(stream, entries, files, table_size, cuts=(0.2, 0.4, 0.6, 0.8)):
    """A package of the stream whose chunks liblzma compressed, cut at these fractions."""
    bounds = [0] + [int(len(stream) * c) for c in cuts] + [len(stream)]
    parts = [stream[bounds[k]:bounds[k + 1]] for k in range(5)]
    compressed = [lzma.compress(p, format=lzma.FORMAT_RAW, filters=[LZMA1]) for p in parts]
    header = struct.pack("<4I", entries, files, table_size, len(stream))
    offset, table = HEADER_AND_TABLE, b""
    for part, packed in zip(parts, compressed):
        table += struct.pack("<4I", len(packed), offset, len(part), 5) + PROPS + b"\0\0\0"
        offset += len(packed)
    return header + table + b"".join(compressed)


def package_of(entries, checks=False):
    """A package with exactly these entries, in this order (see entry_stream)."""
    return lzma_package(*entry_stream(entries, checks))


def chunk_spans(package):
    """(packedOffset, packedSize) of each of the package's five chunks."""
    spans = []
    for k in range(5):
        size, offset = struct.unpack_from("<2I", package, 16 + 24 * k)
        spans.append((offset, size))
    return spans
