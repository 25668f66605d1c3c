"""Peak memory of install runs and of `setupkit inspect` on a large installer (see
memory-bench.sh). Prints medians over runs: the peak resident memory, and for the stub
also the peak of its private memory, since pages of a mapped installer file are resident
but belong to the file cache."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
from install_bench import SAMPLE_INSTALLER, SETUPKIT, STUBS, WINE, run, winpath  # noqa: E402

PAYLOAD_MIB = 80
FILE_MIB = 8  # the payload is cut into files of this size


def build_payload(root):
    """PAYLOAD_MIB of random bytes in FILE_MIB files: LZMA cannot shrink them, so the
    installer carries the whole payload."""
    marker = root / ".complete"
    if marker.exists():
        return
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    for i in range(PAYLOAD_MIB // FILE_MIB):
        (root / f"blob{i:02}.bin").write_bytes(os.urandom(FILE_MIB << 20))
    marker.write_text("")


def private_kib(pid):
    """Resident memory of `pid` that is its own (anonymous and shared-memory pages, not
    pages of mapped files, which the system can drop and read again), or None once gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
    except OSError:
        return None
    try:
        return int(fields["RssAnon"].split()[0]) + int(fields["RssShmem"].split()[0])
    except (KeyError, ValueError):
        return None


def run_install(env, installer, base, markers):
    """One install run of `installer` into `base`: the peak resident memory of the stub's
    process (KiB, mapped file pages included) and the peak of its private memory, sampled
    every few milliseconds."""
    shutil.rmtree(markers, ignore_errors=True)
    markers.mkdir()
    shutil.rmtree(base, ignore_errors=True)
    proc = subprocess.Popen([WINE, str(installer), f"-out:{winpath(base)}"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    private = 0
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid != 0:
            break
        private = max(private, private_kib(proc.pid) or 0)
        time.sleep(0.003)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0 or not (markers / "complete").exists():
        sys.exit(f"the installer run of {installer.name} did not complete")
    return usage.ru_maxrss, private


def peak_of(args):
    """Peak resident memory (KiB) of one run of `args`, which must succeed."""
    proc = subprocess.Popen([str(a) for a in args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{args[0]} failed: {proc.stderr.read().decode(errors='replace')}")
    return usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--wineprefix", required=True)
    parser.add_argument("--stubs", default="x64", help="which stubs to measure, of i686 and x64")
    args = parser.parse_args()
    work = args.work.resolve()
    env = dict(os.environ, WINEPREFIX=args.wineprefix, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)

    payload = work / "memory-payload"
    build_payload(payload)
    product_pkg = work / "memory-product.pkg"
    if not product_pkg.exists():
        print("packing the product payload (once)...", flush=True)
        partial = product_pkg.with_suffix(".partial")
        run([SETUPKIT, "pack", payload, partial])
        partial.rename(product_pkg)
    markers = work / "markers"
    init_tree = work / "memory-init"
    shutil.rmtree(init_tree, ignore_errors=True)
    init_tree.mkdir(parents=True)
    shutil.copy(SAMPLE_INSTALLER, init_tree / "ZuDarazov.exe")
    (init_tree / "module_config.ini").write_text(
        "[Test]\r\nwaitMutexMs=600000\r\n"
        f"startMarker={winpath(markers / 'started')}\r\nmutexMarker={winpath(markers / 'complete')}\r\n")
    init_pkg = work / "memory-init.pkg"
    run([SETUPKIT, "pack", init_tree, init_pkg])

    med = statistics.median
    mib = 1 << 20
    print(f"product payload: {PAYLOAD_MIB} MiB of random bytes, package "
          f"{product_pkg.stat().st_size / mib:.1f} MiB; {args.runs} runs, medians")
    for name in args.stubs.split(","):
        stub = STUBS[name]
        installer = work / f"memory-bench-{name}.exe"
        run([SETUPKIT, "make", f"-in:{stub}", f"-out:{installer}", f"-.init:{init_pkg}",
             f"-.packet:{product_pkg}"])
        size = installer.stat().st_size / mib
        peaks, privates = zip(*[run_install(env, installer, work / "memory-base", markers)
                                for _ in range(args.runs)])
        inspect = [peak_of([SETUPKIT, "inspect", "--no-entries", "-q", installer])
                   for _ in range(args.runs)]
        print(f"{name} stub ({stub.relative_to(REPO)}), installer {size:.1f} MiB:")
        print(f"  install: peak memory of the stub   {med(peaks) / 1024:7.1f} MiB "
              f"({med(peaks) / 1024 / size:.2f} x the installer)")
        print(f"  install: peak private memory       {med(privates) / 1024:7.1f} MiB "
              f"({med(privates) / 1024 / size:.2f} x the installer; mapped file pages not "
              "counted)")
        print(f"  setupkit inspect: peak memory      {med(inspect) / 1024:7.1f} MiB "
              f"({med(inspect) / 1024 / size:.2f} x the installer)")


if __name__ == "__main__":
    main()
