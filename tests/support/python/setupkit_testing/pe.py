"""PE files as the tests see them: the machine word and section table read straight from
the bytes (bounded: anything short or foreign gives None or an error), and installers'
payload sections patched through pefile."""

import struct
from pathlib import Path

import pefile

I386 = 0x14C


def pe_machine(path):
    """The machine word of a PE file's header, or None for anything else."""
    try:
        with open(path, "rb") as f:
            head = f.read(0x400)
        offset, = struct.unpack_from("<I", head, 0x3C)
        if head[offset:offset + 4] != b"PE\0\0":
            return None
        return struct.unpack_from("<H", head, offset + 4)[0]
    except (OSError, struct.error):
        return None


def section_table(data):
    """(name, PointerToRawData, SizeOfRawData) of each section, read straight from the
    bytes of a PE file; struct.error where the table runs past them."""
    lfanew = struct.unpack_from("<i", data, 0x3C)[0]
    count, = struct.unpack_from("<H", data, lfanew + 6)
    optional_size, = struct.unpack_from("<H", data, lfanew + 20)
    table = lfanew + 24 + optional_size
    rows = []
    for i in range(count):
        raw = struct.unpack_from("<8s8xII", data, table + 40 * i)
        rows.append((raw[0].rstrip(b"\0").decode("ascii", "replace"), raw[2], raw[1]))
    return rows


def section_names(path):
    return [s.Name.rstrip(b"\0").decode() for s in pefile.PE(str(path), fast_load=True).sections]


def _section(pe, name):
    return next(s for s in pe.sections if s.Name.rstrip(b"\0") == name.encode())


def payload_of(path, name):
    """The blob of the first section called name: the bytes its size word counts."""
    data = Path(path).read_bytes()
    pe = pefile.PE(data=data, fast_load=True)
    start = _section(pe, name).PointerToRawData
    size, = struct.unpack_from("<I", data, start)
    pe.close()
    return data[start + 4:start + 4 + size]


def patch_section(path, name, new_name=None, size_word=None, at=None):
    """Rewrites the first section called name in place: renames it, sets its size word,
    and writes bytes into its blob ({offset behind the size word: bytes})."""
    pe = pefile.PE(str(path))
    section = _section(pe, name)
    if new_name is not None:
        section.Name = new_name.encode().ljust(8, b"\0")
    if size_word is not None:
        pe.set_bytes_at_offset(section.PointerToRawData, struct.pack("<I", size_word))
    for offset, data in (at or {}).items():
        pe.set_bytes_at_offset(section.PointerToRawData + 4 + offset, data)
    data = pe.write()
    pe.close()
    Path(path).write_bytes(data)
