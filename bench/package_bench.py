"""Benchmark of packages (see package-bench.sh), on a payload made from this machine's own
programs and libraries, or (--payload-kind text) from its C headers and Python library:
 - packing: size, packing time and packing memory of `setupkit pack` (default and --best)
   against 7-Zip's default and -mx9 archives and one solid LZMA stream; the bytes after
   each of --best's levers, cumulative; and the engine's unpack time for the default and
   the --best package;
 - unpacking: the engine, natively and under wine64, against a single-stream LZMA decode,
   7-Zip and a plain tar extraction, with each method's median wall time over several
   runs, its ratio to the LZMA decode and its peak resident memory as /usr/bin/time -v
   reports it."""

import argparse
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support" / "python"))
from setupkit_testing.paths import fresh_folder, winpath  # noqa: E402
from setupkit_testing.trees import tree_files  # noqa: E402
from setupkit_testing.wine import WINE, wine_env  # noqa: E402

PAYLOAD_BYTES = 170 << 20
# A browser-like mix: many small and middle-sized programs and libraries, a few large ones.
MAX_FILE_BYTES = 24 << 20
SOURCES = ["/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/libexec", "/usr/lib/gcc",
           "/usr/lib/python3", "/usr/share/locale"]
# Text and documentation: C headers and the Python library, its byte code left out.
TEXT_SOURCES = ["/usr/include", "/usr/lib/python3.11", "/usr/share/doc"]
SKIPPED_FOLDERS = {"__pycache__"}
BAD = set('\\/:*?"<>|')
# --best's levers in the order the packer applies them (setupkit pack --best-levers N).
LEVERS = ["none (level 9, dictionary = chunk)", "cuts at file boundaries", "alike files side by side",
          "identical files once", "per-chunk lc/lp/pb", "encoder knobs (nice 273)",
          "grouped by extension too, smaller kept", "fewer chunks below 160 MiB"]


def carriable(name):
    return all(0x20 <= ord(c) < 0x7F and c not in BAD for c in name)


def build_payload(root, payload_bytes=PAYLOAD_BYTES, sources=None):
    """Copies regular files (no links) until the payload holds about payload_bytes; a
    payload of that size made before is kept."""
    sources = sources or SOURCES
    marker = root.parent / "payload.complete"
    if marker.exists() and marker.read_text() == str(payload_bytes):
        return
    marker.unlink(missing_ok=True)
    shutil.rmtree(root, ignore_errors=True)
    total = 0
    for source in sources:
        for folder, folders, files in os.walk(source):
            folders[:] = sorted(f for f in folders if carriable(f) and f not in SKIPPED_FOLDERS
                                and not os.path.islink(os.path.join(folder, f)))
            rel = os.path.relpath(folder, "/")
            if not all(carriable(part) for part in Path(rel).parts):
                continue
            seen = set()
            for name in sorted(files):
                path = os.path.join(folder, name)
                if not carriable(name) or name.upper() in seen or os.path.islink(path):
                    continue
                if not os.path.isfile(path) or not os.access(path, os.R_OK):
                    continue
                size = os.path.getsize(path)
                if size > MAX_FILE_BYTES or total + size > payload_bytes:
                    continue
                seen.add(name.upper())
                target = root / rel / name
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(path, target)
                total += size
                if total >= payload_bytes - (64 << 10):
                    marker.write_text(str(payload_bytes))
                    return
    raise SystemExit("not enough files on this machine for the payload")


def timed(command, env=None, cwd=None):
    """Runs a command under /usr/bin/time -v; returns (seconds, peak KiB, CPU seconds). The report goes
    to a file, not a pipe: Wine's helper processes keep inherited pipes open."""
    report = Path(os.environ.get("TMPDIR", "/tmp")) / f"package-bench-{os.getpid()}.time"
    result = subprocess.run(["/usr/bin/time", "-v", "-o", str(report), *command], env=env,
                            cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, check=False)
    text = report.read_text(errors="replace")
    report.unlink()
    if result.returncode != 0:
        raise SystemExit(f"{command[0]} failed:\n{text}")
    wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", text)
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    cpu = sum(float(re.search(rf"{kind} time \(seconds\): ([\d.]+)", text).group(1))
              for kind in ("User", "System"))
    return seconds, peak, cpu


def wine_env_of(args):
    """The bench prefix's environment, its helper services started: that start is not part
    of a run."""
    env = wine_env(args.wineprefix)
    subprocess.run([WINE, args.setupkit_exe, "version"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return env


def tree_bytes(root):
    return sum(p.stat().st_size for p in tree_files(root))


def measure_packing(args, work, payload, runs):
    """Each method packs the payload once under /usr/bin/time -v: size, wall time and peak
    memory; then the engine unpacks the default and the --best package, natively and
    under wine64."""
    out = fresh_folder(work / "pack-bench")
    tar = out / "payload.tar"
    subprocess.run(["tar", "cf", str(tar), "-C", str(payload), "."], check=True)
    kit = str(Path(args.setupkit).resolve())
    sh = ["sh", "-c"]
    methods = [
        ("setupkit pack (default, --jobs 5)", out / "default-j5.pkg",
         [kit, "pack", "-q", "--jobs", "5", str(payload), "-o", str(out / "default-j5.pkg")]),
        ("setupkit pack (default)", out / "default.pkg",
         [kit, "pack", "-q", str(payload), "-o", str(out / "default.pkg")]),
        ("setupkit pack --best", out / "best.pkg",
         [kit, "pack", "-q", "--best", str(payload), "-o", str(out / "best.pkg")]),
    ] + [
        (f"setupkit pack --best-levers {n}", out / f"levers-{n}.pkg",
         [kit, "pack", "-q", "--best-levers", str(n), str(payload), "-o",
          str(out / f"levers-{n}.pkg")])
        for n in range(len(LEVERS) - 1)
    ] + [
        ("7zz a (default)", out / "default.7z",
         ["7zz", "a", "-bd", "-bso0", str(out / "default.7z"), "."]),
        ("7zz a -mx9", out / "mx9.7z",
         ["7zz", "a", "-bd", "-bso0", "-mx9", str(out / "mx9.7z"), "."]),
        ("solid LZMA stream (xz --format=lzma -6, 16 MiB)", out / "payload.tar.lzma",
         sh + [f"xz --format=lzma --lzma1=preset=6,dict=16MiB -c '{tar}' > '{out}/payload.tar.lzma'"]),
    ]
    unpacked = tree_bytes(payload)
    rows = []
    load_before = os.getloadavg()
    for label, result, command in methods:
        print(f"{label} ...", flush=True)
        seconds, peak, cpu = timed(command, cwd=payload)
        size = result.stat().st_size
        rows.append((label, size, seconds, cpu, peak))
        print(f"  {size / 2**20:.2f} MiB, {seconds:.1f} s, peak {peak / 1024:.0f} MiB", flush=True)

    wine_env = wine_env_of(args)
    target = out / "unpacked"
    unpack = {}
    for run in range(runs):
        for name in ("default", "best"):
            package = out / f"{name}.pkg"
            for where, command, env in (
                    ("native", [kit, "extract-package", str(package), "-o", str(target)], None),
                    ("wine64", [WINE, args.setupkit_exe, "extract-package",
                                winpath(package), winpath(target)], wine_env)):
                shutil.rmtree(target, ignore_errors=True)
                subprocess.run(["sync"], check=False)
                unpack.setdefault((name, where), []).append(timed(command, env=env)[0])
        print(f"unpack run {run + 1} of {runs} done", flush=True)
    shutil.rmtree(target, ignore_errors=True)

    print()
    print(f"payload: {sum(1 for _ in payload.rglob('*'))} items, {unpacked / 2**20:.1f} MiB; "
          f"{os.cpu_count()} processors; load average before packing "
          + " ".join(f"{x:.2f}" for x in load_before))
    print(f"| {'method':48} | {'MiB':>7} | {'ratio':>6} | {'vs 7zz':>6} | {'vs mx9':>6} | "
          f"{'pack s':>7} | {'CPU s':>7} | {'peak MiB':>8} |")
    print(f"|{'-' * 50}|{'-' * 9}|{'-' * 8}|{'-' * 8}|{'-' * 8}|{'-' * 9}|{'-' * 9}|{'-' * 10}|")
    seven = next(r[1] for r in rows if r[0] == "7zz a (default)")
    mx9 = next(r[1] for r in rows if r[0] == "7zz a -mx9")
    for label, size, seconds, cpu, peak in rows:
        print(f"| {label:48} | {size / 2**20:7.2f} | {size / unpacked:6.3f} | "
              f"{size / seven:6.3f} | {size / mx9:6.3f} | {seconds:7.1f} | {cpu:7.1f} | "
              f"{peak / 1024:8.0f} |")
    print_levers(rows, seven, mx9)
    print(f"\nunpack, medians of {runs} runs (seconds):")
    for (name, where), samples in unpack.items():
        print(f"  {name:8} {where:7} {statistics.median(samples):6.2f}  "
              f"(runs: {' '.join(f'{s:.2f}' for s in samples)})")


def print_levers(rows, seven, mx9):
    """--best's levers, cumulative: the bytes after each, what it gave, and the ratios to
    7-Zip's archives, with packing CPU seconds and peak memory beside 7-Zip's."""
    by_label = {r[0]: r for r in rows}
    levers = [by_label[f"setupkit pack --best-levers {n}"] for n in range(len(LEVERS) - 1)]
    levers.append(by_label["setupkit pack --best"])
    print("\n--best's levers, cumulative:")
    print(f"| {'after lever':38} | {'bytes':>11} | {'gain':>6} | {'vs 7zz':>6} | {'vs mx9':>6} | "
          f"{'CPU s':>7} | {'peak MiB':>8} |")
    print(f"|{'-' * 40}|{'-' * 13}|{'-' * 8}|{'-' * 8}|{'-' * 8}|{'-' * 9}|{'-' * 10}|")
    previous = None
    for name, (_, size, _, cpu, peak) in zip(LEVERS, levers):
        gain = "" if previous is None else f"{(size - previous) / previous * 100:+.2f}%"
        print(f"| {name:38} | {size:11} | {gain:>6} | {size / seven:6.3f} | {size / mx9:6.3f} | "
              f"{cpu:7.1f} | {peak / 1024:8.0f} |")
        previous = size
    for label in ("7zz a (default)", "7zz a -mx9"):
        _, size, _, cpu, peak = by_label[label]
        print(f"| {label:38} | {size:11} | {'':6} | {size / seven:6.3f} | {size / mx9:6.3f} | "
              f"{cpu:7.1f} | {peak / 1024:8.0f} |")


def measure_unpacking(args, work, payload, runs):
    """The engine against a single-stream LZMA decode, 7-Zip and a plain tar extraction:
    each method's median wall time, its ratio to the LZMA decode and its peak memory."""
    package = work / "payload.pkg"
    tar = work / "payload.tar"
    solid = work / "payload.tar.lzma"
    seven = work / "payload.7z"
    if not package.exists():
        print("packing ...", flush=True)
        seconds, peak, _ = timed([args.setupkit, "pack", str(payload), str(package)])
        print(f"  setupkit pack: {seconds:.1f} s, peak {peak / 1024:.0f} MiB")
    if not tar.exists():
        subprocess.run(["tar", "cf", str(tar), "-C", str(payload), "."], check=True)
    if not solid.exists():
        print("compressing one LZMA stream ...", flush=True)
        with open(tar, "rb") as src, open(solid, "wb") as dst:
            subprocess.run(["xz", "--format=lzma", "--lzma1=preset=6,dict=16MiB", "-c"],
                           stdin=src, stdout=dst, check=True)
    if not seven.exists():
        print("making the .7z ...", flush=True)
        subprocess.run(["7zz", "a", "-bd", "-m0=lzma2", "-mmt2", str(seven), "."],
                       cwd=payload, stdout=subprocess.DEVNULL, check=True)

    blob = package.read_bytes()
    unpacked_total = struct.unpack_from("<I", blob, 12)[0]
    out = work / "out"
    wine_env = wine_env_of(args)
    methods = {
        "single-stream LZMA decode (xz -dc)":
            ["sh", "-c", f"xz --format=lzma -dc '{solid}' > /dev/null"],
        "engine, native":
            [args.setupkit, "extract-package", str(package), str(out)],
        "engine, wine64":
            [WINE, args.setupkit_exe, "extract-package", winpath(package), winpath(out)],
        "7zz x (LZMA2, -mmt2)":
            ["7zz", "x", "-bd", "-y", f"-o{out}", str(seven)],
        "write floor (tar x, uncompressed)":
            ["sh", "-c", f"mkdir -p '{out}' && tar xf '{tar}' -C '{out}'"],
    }
    load_before = os.getloadavg()
    results = {}
    for run in range(runs):
        for label, command in methods.items():
            shutil.rmtree(out, ignore_errors=True)
            subprocess.run(["sync"], check=False)
            env = wine_env if "wine" in label else None
            results.setdefault(label, []).append(timed(command, env=env))
        print(f"run {run + 1} of {runs} done", flush=True)
    shutil.rmtree(out, ignore_errors=True)

    def median(label, field):
        return statistics.median(sample[field] for sample in results[label])

    base = median("single-stream LZMA decode (xz -dc)", 0)
    print()
    print(f"payload: {sum(1 for _ in payload.rglob('*'))} items, unpackedTotal "
          f"{unpacked_total / 2**20:.1f} MiB, package {len(blob) / 2**20:.1f} MiB, "
          f"solid .lzma {solid.stat().st_size / 2**20:.1f} MiB, "
          f".7z {seven.stat().st_size / 2**20:.1f} MiB; {runs} runs, medians")
    print("load average before the runs: " + " ".join(f"{x:.2f}" for x in load_before) +
          f"; {os.cpu_count()} processors (other load slows the parallel methods most)")
    print(f"{'method':40} {'seconds':>8} {'ratio':>6} {'CPU s':>6} {'peak MiB':>9}")
    for label in results:
        seconds = median(label, 0)
        print(f"{label:40} {seconds:8.2f} {seconds / base:6.2f} {median(label, 2):6.2f} "
              f"{median(label, 1) / 1024:9.0f}")
    budget = (unpacked_total + len(blob)) / 2**20 + 16
    engine = median("engine, native", 0)
    print(f"\nengine memory budget (unpackedTotal + package + 16 MiB): {budget:.0f} MiB")
    print(f"targets: ratio <= 0.60: {'met' if engine / base <= 0.60 else 'MISSED'}; "
          f"ahead of 7zz: {'met' if engine < median('7zz x (LZMA2, -mmt2)', 0) else 'MISSED'}; "
          f"peak within budget: "
          f"{'met' if median('engine, native', 1) / 1024 <= budget else 'MISSED'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", nargs="?", choices=["all", "pack", "unpack"], default="all")
    parser.add_argument("--pack-runs", type=int, default=3, help="unpack runs after packing")
    parser.add_argument("--unpack-runs", type=int, default=5)
    parser.add_argument("--payload-mib", type=int, default=PAYLOAD_BYTES >> 20)
    parser.add_argument("--payload-kind", choices=["programs", "text"], default="programs")
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--setupkit", required=True)
    parser.add_argument("--setupkit-exe", required=True)
    parser.add_argument("--wineprefix", required=True)
    args = parser.parse_args()
    work = args.work.resolve()
    # Each kind of payload in a folder of its own, with its packages.
    if args.payload_kind == "text":
        work = work / "text"
    payload = work / "payload"
    print(f"building the payload ({args.payload_kind}) ...", flush=True)
    build_payload(payload, args.payload_mib << 20,
                  TEXT_SOURCES if args.payload_kind == "text" else SOURCES)
    if args.what in ("all", "pack"):
        measure_packing(args, work, payload, args.pack_runs)
    if args.what in ("all", "unpack"):
        measure_unpacking(args, work, payload, args.unpack_runs)


if __name__ == "__main__":
    sys.exit(main())
