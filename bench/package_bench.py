"""Benchmark of the unpacking engine (see package-bench.sh). Prints each method's median
wall time over several runs, its ratio to a single-stream LZMA decode of the same tree,
and its peak resident memory as /usr/bin/time -v reports it."""

import argparse
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
from pathlib import Path

PAYLOAD_BYTES = 170 << 20
# A browser-like mix: many small and middle-sized programs and libraries, a few large ones.
MAX_FILE_BYTES = 24 << 20
SOURCES = ["/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/libexec", "/usr/lib/gcc",
           "/usr/lib/python3", "/usr/share/locale"]
BAD = set('\\/:*?"<>|')


def carriable(name):
    return all(0x20 <= ord(c) < 0x7F and c not in BAD for c in name)


def build_payload(root):
    """Copies regular files (no links) until the payload holds about 170 MiB."""
    marker = root.parent / "payload.complete"
    if marker.exists():
        return
    shutil.rmtree(root, ignore_errors=True)
    total = 0
    for source in SOURCES:
        for folder, folders, files in os.walk(source):
            folders[:] = sorted(f for f in folders if carriable(f)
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
                if size > MAX_FILE_BYTES or total + size > PAYLOAD_BYTES:
                    continue
                seen.add(name.upper())
                target = root / rel / name
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(path, target)
                total += size
                if total >= PAYLOAD_BYTES - (64 << 10):
                    marker.touch()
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


def winpath(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--setupkit", required=True)
    parser.add_argument("--setupkit-exe", required=True)
    parser.add_argument("--wineprefix", required=True)
    args = parser.parse_args()
    work = args.work.resolve()
    payload = work / "payload"
    print("building the payload ...", flush=True)
    build_payload(payload)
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
    wine_env = dict(os.environ, WINEPREFIX=args.wineprefix, WINEDEBUG="-all",
                    WINEDLLOVERRIDES="mscoree,mshtml=")
    methods = {
        "single-stream LZMA decode (xz -dc)":
            ["sh", "-c", f"xz --format=lzma -dc '{solid}' > /dev/null"],
        "engine, native":
            [args.setupkit, "extract-package", str(package), str(out)],
        "engine, wine64":
            ["/usr/lib/wine/wine64", args.setupkit_exe, "extract-package", winpath(package),
             winpath(out)],
        "7zz x (LZMA2, -mmt2)":
            ["7zz", "x", "-bd", "-y", f"-o{out}", str(seven)],
        "write floor (tar x, uncompressed)":
            ["sh", "-c", f"mkdir -p '{out}' && tar xf '{tar}' -C '{out}'"],
    }
    # Wine starts its helper services on the first run; that start is not part of a run.
    subprocess.run(["/usr/lib/wine/wine64", args.setupkit_exe, "version"], env=wine_env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    load_before = os.getloadavg()
    results = {}
    for run in range(args.runs):
        for label, command in methods.items():
            shutil.rmtree(out, ignore_errors=True)
            subprocess.run(["sync"], check=False)
            env = wine_env if "wine" in label else None
            results.setdefault(label, []).append(timed(command, env=env))
        print(f"run {run + 1} of {args.runs} done", flush=True)
    shutil.rmtree(out, ignore_errors=True)

    def median(label, field):
        return statistics.median(sample[field] for sample in results[label])

    base = median("single-stream LZMA decode (xz -dc)", 0)
    print()
    print(f"payload: {sum(1 for _ in payload.rglob('*'))} items, unpackedTotal "
          f"{unpacked_total / 2**20:.1f} MiB, package {len(blob) / 2**20:.1f} MiB, "
          f"solid .lzma {solid.stat().st_size / 2**20:.1f} MiB, "
          f".7z {seven.stat().st_size / 2**20:.1f} MiB; {args.runs} runs, medians")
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


if __name__ == "__main__":
    sys.exit(main())
