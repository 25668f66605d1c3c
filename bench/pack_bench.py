"""Packing benchmark (see pack-bench.sh). Packs the payload of package_bench.py once per
method under /usr/bin/time -v and prints size, wall time and peak memory; then times the
unpacking engine, natively and under wine64, on the default and the --best package."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from package_bench import build_payload, timed, winpath  # noqa: E402


def tree_bytes(root):
    return sum(p.stat().st_size for p in root.rglob("*") if p.is_file())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--setupkit", required=True)
    parser.add_argument("--setupkit-exe", required=True)
    parser.add_argument("--wineprefix", required=True)
    args = parser.parse_args()
    work = args.work.resolve()
    payload = work / "payload"
    print("building the payload ...", flush=True)
    build_payload(payload)
    out = work / "pack-bench"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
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

    wine_env = dict(os.environ, WINEPREFIX=args.wineprefix, WINEDEBUG="-all",
                    WINEDLLOVERRIDES="mscoree,mshtml=")
    subprocess.run(["/usr/lib/wine/wine64", args.setupkit_exe, "version"], env=wine_env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    target = out / "unpacked"
    unpack = {}
    for run in range(args.runs):
        for name in ("default", "best"):
            package = out / f"{name}.pkg"
            for where, command, env in (
                    ("native", [kit, "extract-package", str(package), "-o", str(target)], None),
                    ("wine64", ["/usr/lib/wine/wine64", args.setupkit_exe, "extract-package",
                                winpath(package), winpath(target)], wine_env)):
                shutil.rmtree(target, ignore_errors=True)
                subprocess.run(["sync"], check=False)
                unpack.setdefault((name, where), []).append(timed(command, env=env)[0])
        print(f"unpack run {run + 1} of {args.runs} done", flush=True)
    shutil.rmtree(target, ignore_errors=True)

    print()
    print(f"payload: {sum(1 for _ in payload.rglob('*'))} items, {unpacked / 2**20:.1f} MiB; "
          f"{os.cpu_count()} processors; load average before packing "
          + " ".join(f"{x:.2f}" for x in load_before))
    print(f"| {'method':48} | {'MiB':>7} | {'ratio':>6} | {'vs 7zz':>6} | {'pack s':>7} | "
          f"{'CPU s':>7} | {'peak MiB':>8} |")
    print(f"|{'-' * 50}|{'-' * 9}|{'-' * 8}|{'-' * 8}|{'-' * 9}|{'-' * 9}|{'-' * 10}|")
    seven = next(r[1] for r in rows if r[0] == "7zz a (default)")
    for label, size, seconds, cpu, peak in rows:
        print(f"| {label:48} | {size / 2**20:7.2f} | {size / unpacked:6.3f} | "
              f"{size / seven:6.3f} | {seconds:7.1f} | {cpu:7.1f} | {peak / 1024:8.0f} |")
    print(f"\nunpack, medians of {args.runs} runs (seconds):")
    for (name, where), samples in unpack.items():
        print(f"  {name:8} {where:7} {statistics.median(samples):6.2f}  "
              f"(runs: {' '.join(f'{s:.2f}' for s in samples)})")


if __name__ == "__main__":
    sys.exit(main())
