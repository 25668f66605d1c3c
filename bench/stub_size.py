"""Size report of the stubs (see stub-size.sh): each stub's file size against its limit,
its sections, and the largest contributors that the linker's map file names, by input
file (object or archive member) and by library. Only sections that are in the stripped
file count; a contributor's bytes are the input-section sizes that the map lists."""

import argparse
import collections
import os
import re
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support" / "python"))
from setupkit_testing.pe import section_table  # noqa: E402

# Hexadecimal address and size as GNU ld prints them.
HEX = r"0x[0-9a-fA-F]+"
INPUT_LINE = re.compile(rf"^ (\S+)?\s+({HEX})\s+({HEX})\s+(\S.*)$")
OUTPUT_LINE = re.compile(rf"^(\.\S+)(?:\s+({HEX})\s+({HEX}))?\s*$")


def pe_sections(path):
    """(name, raw size) of each section of a PE file, and the file's size."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"MZ":
        raise SystemExit(f"{path}: not a PE file")
    try:
        sections = section_table(data)
    except struct.error:
        raise SystemExit(f"{path}: its section table runs past the end of the file")
    return [(name, size) for name, _, size in sections], len(data)


def short_origin(path):
    """An input file as "archive(member)" or a path below the build folder."""
    path = path.strip()
    m = re.match(r"^(.*?)\((.*)\)$", path)
    if m:
        archive, member = m.groups()
        return f"{os.path.basename(archive)}({member})", os.path.basename(archive)
    base = os.path.basename(path)
    return (base if path.startswith("/") else path), base


def map_contributions(map_path, kept):
    """{(output section, origin, library): bytes} from a GNU ld map file, for the output
    sections named in `kept` (PE section names are cut to 8 characters)."""
    with open(map_path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    try:
        start = lines.index("Linker script and memory map")
    except ValueError:
        raise SystemExit(f"{map_path}: no memory map in this file")
    sizes = collections.Counter()
    section = None
    pending = None  # an input section name on a line of its own
    for line in lines[start + 1:]:
        if not line or line.startswith("LOAD ") or line.startswith("OUTPUT("):
            continue
        if not line[0].isspace():
            m = OUTPUT_LINE.match(line)
            section = m.group(1) if m else None
            pending = None
            continue
        if section is None or section[:8] not in kept:
            continue
        stripped = line.strip()
        if stripped.startswith("*fill*"):
            parts = stripped.split()
            if len(parts) >= 3:
                sizes[(section, "(alignment fill)", "(linker)")] += int(parts[2], 16)
            continue
        m = INPUT_LINE.match(line)
        if m is None:
            # A long input-section name stands alone; its numbers follow on the next line.
            if line.startswith(" ") and not line.startswith("  ") and len(stripped.split()) == 1:
                pending = stripped
            continue
        name, _address, size, origin = m.groups()
        if name is None and pending is None:
            continue  # a symbol line: address and name only
        pending = None
        if origin.startswith("0x") or origin.startswith("*"):
            continue
        value = int(size, 16)
        if value:
            member, library = short_origin(origin)
            sizes[(section, member, library)] += value
    return sizes


def kib(n):
    return f"{n:>9,} B {n / 1024:7.1f} KiB"


def report(label, exe, map_path, limit, top):
    sections, file_size = pe_sections(exe)
    verdict = "within" if file_size <= limit else "OVER"
    print(f"== {label}: {exe}")
    print(f"   file {kib(file_size)}   limit {limit:,} B: {verdict}"
          f" ({file_size - limit:+,} B)")
    print("   sections (raw, file-aligned):")
    for name, raw in sections:
        print(f"     {name:<10}{raw:>9,}")
    if map_path is None or not os.path.exists(map_path):
        print("   (no map file: contributors not shown)\n")
        return file_size
    kept = {name for name, raw in sections if raw}
    sizes = map_contributions(map_path, kept)
    by_member = collections.Counter()
    by_library = collections.Counter()
    by_member_section = collections.defaultdict(collections.Counter)
    for (section, member, library), value in sizes.items():
        by_member[member] += value
        by_library[library] += value
        by_member_section[member][section] += value
    total = sum(by_member.values())
    print(f"   mapped input sections: {total:,} B")
    print("   by library or object:")
    for library, value in by_library.most_common(top):
        print(f"     {value:>9,}  {library}")
    print(f"   largest {top} contributors:")
    for member, value in by_member.most_common(top):
        parts = ", ".join(f"{s} {v:,}" for s, v in by_member_section[member].most_common(3))
        print(f"     {value:>9,}  {member}  [{parts}]")
    print()
    return file_size


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--stub", nargs=4, action="append", required=True,
                        metavar=("LABEL", "EXE", "MAP", "LIMIT"),
                        help="a stub, its link map and its size limit in bytes")
    parser.add_argument("--top", type=int, default=25)
    args = parser.parse_args()
    over = False
    for label, exe, map_path, limit in args.stub:
        if not os.path.exists(exe):
            print(f"== {label}: {exe} is missing (build its preset first)\n")
            over = True
            continue
        size = report(label, exe, map_path, int(limit), args.top)
        over = over or size > int(limit)
    print("summary: " + ("every stub within its limit" if not over else "a stub is over its limit"))
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
