"""Install-mode latency and make speed (see install-bench.sh). Prints medians over runs."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support" / "python"))
sys.path.insert(0, str(REPO / "bench"))
from package_bench import PAYLOAD_BYTES, build_payload  # noqa: E402  (the same ~170 MiB tree)
from setupkit_testing.installers import write_installer_tree  # noqa: E402
from setupkit_testing.paths import build_path, stub_path, winpath  # noqa: E402
from setupkit_testing.wine import WINE, wine_env  # noqa: E402

SETUPKIT = build_path("native-release", "src", "tools", "setupkit", "setupkit")
STUBS = {"i686": stub_path("win32"), "x64": stub_path("win64")}


def run(args, **kwargs):
    result = subprocess.run([str(a) for a in args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)
    if result.returncode != 0:
        sys.exit(f"{args[0]} failed: {result.stderr.decode(errors='replace')}")


def wait_for(path, deadline):
    while not path.exists():
        if time.monotonic() > deadline:
            return None
        time.sleep(0.002)
    return time.monotonic()


def run_install(env, installer, base, markers):
    """One install run; returns (setup program started, product complete, whole run) in
    seconds from the start, and the peak resident memory of the stub's process in KiB
    (the process and whatever it became by exec: for a 32-bit stub on the emulated route
    that includes the emulator)."""
    shutil.rmtree(markers, ignore_errors=True)
    markers.mkdir()
    shutil.rmtree(base, ignore_errors=True)
    t0 = time.monotonic()
    proc = subprocess.Popen([WINE, str(installer), f"-out:{winpath(base)}"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = t0 + 900
    started = wait_for(markers / "started", deadline)
    complete = wait_for(markers / "complete", deadline)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    end = time.monotonic()
    if started is None or complete is None or proc.returncode != 0:
        sys.exit(f"the installer run of {installer.name} did not complete")
    return started - t0, complete - t0, end - t0, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--wineprefix", required=True)
    parser.add_argument("--stubs", default="i686,x64",
                        help="which stubs to measure, of i686 and x64")
    parser.add_argument("--payload-mib", type=int, default=PAYLOAD_BYTES >> 20)
    args = parser.parse_args()
    work = args.work.resolve()
    stubs = {name: STUBS[name] for name in args.stubs.split(",") if name}
    env = wine_env(args.wineprefix)

    payload = work / "payload"
    build_payload(payload, args.payload_mib << 20)
    product_pkg = work / "install-product.pkg"
    if not product_pkg.exists():
        print("packing the product payload (once)...", flush=True)
        run([SETUPKIT, "pack", payload, product_pkg])
    markers = work / "markers"
    init_tree = work / "install-init"
    shutil.rmtree(init_tree, ignore_errors=True)
    write_installer_tree(init_tree, wait_mutex_ms=600000, extra_config=(
        f"startMarker={winpath(markers / 'started')}\r\nmutexMarker={winpath(markers / 'complete')}\r\n"))
    init_pkg = work / "install-init.pkg"
    run([SETUPKIT, "pack", init_tree, init_pkg])

    med = statistics.median
    size = product_pkg.stat().st_size
    print(f"product package: {size / (1 << 20):.1f} MiB; installer side: "
          f"{init_pkg.stat().st_size / 1024:.0f} KiB; {args.runs} runs, medians")
    for name, stub in stubs.items():
        installer = work / f"install-bench-{name}.exe"
        run([SETUPKIT, "make", f"-in:{stub}", f"-out:{installer}", f"-.init:{init_pkg}",
             f"-.packet:{product_pkg}"])
        runs = [run_install(env, installer, work / "install-base", markers)
                for _ in range(args.runs)]
        starts, completes, totals, peaks = zip(*runs)

        stub_out, tool_out = work / f"make-stub-{name}.exe", work / f"make-tool-{name}.exe"
        tool_times, stub_times = [], []
        for _ in range(args.runs):
            t0 = time.monotonic()
            run([SETUPKIT, "make", f"-in:{stub}", f"-out:{tool_out}", f"-.init:{init_pkg}",
                 f"-.packet:{product_pkg}"])
            tool_times.append(time.monotonic() - t0)
            t0 = time.monotonic()
            run([WINE, stub, "-m", f"-in:{winpath(stub)}", f"-out:{winpath(stub_out)}",
                 f"-.init:{winpath(init_pkg)}", f"-.packet:{winpath(product_pkg)}"], env=env)
            stub_times.append(time.monotonic() - t0)
        same = tool_out.read_bytes() == stub_out.read_bytes()

        print(f"{name} stub ({stub.relative_to(REPO)}):")
        print(f"  install: setup program started after   {med(starts):6.2f} s")
        print(f"  install: product complete (mutex) after {med(completes):6.2f} s "
              f"(start/complete = {med(starts) / med(completes):.2f})")
        print(f"  install: whole run (incl. removal)     {med(totals):6.2f} s")
        print(f"  install: peak memory of the stub        {med(peaks) / 1024:6.1f} MiB")
        print(f"  make: setupkit make (native)           {med(tool_times):6.2f} s")
        print(f"  make: stub -m under Wine               {med(stub_times):6.2f} s "
              f"(ratio {med(stub_times) / med(tool_times):.1f}); same bytes: {same}")


if __name__ == "__main__":
    main()
