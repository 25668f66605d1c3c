"""Peak memory at three product sizes (see memory-bench.sh): `setupkit pack`, an install run
of the stub under Wine, `setupkit unpack` and `setupkit inspect`. For each, the peak resident
memory (the kernel's high-water mark, mapped file pages included) and the peak of private
memory (anonymous and shared-memory pages, sampled every few milliseconds), which is what
grows with a product when a reader holds it in memory."""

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
from install_bench import SETUPKIT, STUBS, WINE, run, winpath, write_installer_tree  # noqa: E402

MIB = 1 << 20
# name, product size in MiB, random content (else sparse zero files: cheap to make and to
# pack, so that only the unpacked size is large).
PRODUCTS = [("80 MiB random", 80, True), ("1 GiB zeros", 1024, False),
            ("3.5 GiB zeros", 3584, False)]


def build_payload(root, mib, random):
    marker = root / ".complete"
    if marker.exists():
        return
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    file_mib = 8 if random else 256
    for i in range(mib // file_mib):
        path = root / f"blob{i:03}.bin"
        if random:
            path.write_bytes(os.urandom(file_mib * MIB))
        else:
            with open(path, "wb") as f:
                f.truncate(file_mib * MIB)
    marker.write_text("")


def private_kib(pid):
    """Resident memory of `pid` that is its own (not pages of mapped files, which the system
    can drop and read again), or None once gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
        return int(fields["RssAnon"].split()[0]) + int(fields["RssShmem"].split()[0])
    except (OSError, KeyError, ValueError):
        return None


def sampled(args, env=None, check=None):
    """Runs `args` to its end: (peak resident KiB, peak private KiB, seconds)."""
    start = time.monotonic()
    proc = subprocess.Popen([str(a) for a in args], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    private = 0
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid != 0:
            break
        private = max(private, private_kib(proc.pid) or 0)
        time.sleep(0.003)
    code = os.waitstatus_to_exitcode(status)
    if code != 0 or (check is not None and not check()):
        sys.exit(f"{args[0]} {args[1]} failed ({code}): "
                 f"{proc.stderr.read().decode(errors='replace')}")
    return usage.ru_maxrss, private, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--wineprefix", required=True)
    parser.add_argument("--stubs", default="x64", help="which stubs to measure, of i686 and x64")
    parser.add_argument("--max-mib", type=int, default=3584, help="skip larger products")
    parser.add_argument("--min-mib", type=int, default=0, help="skip smaller products")
    args = parser.parse_args()
    work = args.work.resolve()
    env = dict(os.environ, WINEPREFIX=args.wineprefix, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)

    markers = work / "markers"
    init_tree = work / "memory-init"
    shutil.rmtree(init_tree, ignore_errors=True)
    write_installer_tree(init_tree, wait_mutex_ms=600000, extra_config=(
        f"startMarker={winpath(markers / 'started')}\r\nmutexMarker={winpath(markers / 'complete')}\r\n"))
    init_pkg = work / "memory-init.pkg"
    run([SETUPKIT, "pack", init_tree, init_pkg])

    def med(rows, i):
        return statistics.median(r[i] for r in rows) / 1024

    print(f"peak memory in MiB (resident / private), medians of {args.runs} run(s)")
    print("| product | installer | step | resident | private | seconds |")
    print("|---|---:|---|---:|---:|---:|")
    for name, mib, random in PRODUCTS:
        if mib > args.max_mib or mib < args.min_mib:
            continue
        payload = work / f"memory-payload-{mib}{'r' if random else 'z'}"
        build_payload(payload, mib, random)
        product_pkg = work / f"memory-product-{mib}.pkg"
        product_pkg.unlink(missing_ok=True)
        packs = [sampled([SETUPKIT, "pack", payload, product_pkg]) for _ in range(args.runs)]
        rows = [("setupkit pack", packs)]
        for stub_name in args.stubs.split(","):
            installer = work / f"memory-bench-{stub_name}.exe"
            run([SETUPKIT, "make", f"-in:{STUBS[stub_name]}", f"-out:{installer}",
                 f"-.init:{init_pkg}", f"-.packet:{product_pkg}"])
            base = work / "memory-base"

            def install():
                shutil.rmtree(markers, ignore_errors=True)
                markers.mkdir()
                shutil.rmtree(base, ignore_errors=True)
                return sampled([WINE, installer, f"-out:{winpath(base)}"], env,
                               check=lambda: (markers / "complete").exists())

            rows.append((f"{stub_name} stub install", [install() for _ in range(args.runs)]))
            target = work / "memory-unpacked"

            def unpack():
                shutil.rmtree(target, ignore_errors=True)
                return sampled([SETUPKIT, "unpack", installer, "-o", target])

            rows.append(("setupkit unpack", [unpack() for _ in range(args.runs)]))
            shutil.rmtree(target, ignore_errors=True)
            rows.append(("setupkit inspect",
                         [sampled([SETUPKIT, "inspect", "--no-entries", "-q", installer])
                          for _ in range(args.runs)]))
            size = installer.stat().st_size / MIB
        for step, results in rows:
            print(f"| {name} | {size:.1f} MiB | {step} | {med(results, 0):.1f} | "
                  f"{med(results, 1):.1f} | {statistics.median(r[2] for r in results):.1f} |",
                  flush=True)
        product_pkg.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
