"""SetupKit beside NSIS on the same trees (see peer-bench.sh): installer sizes, build time
and memory, unpack time under wine64 and on the 32-bit route with the trees compared after
every run, peak memory, the wineserver's CPU time, and the server requests per file and
per folder by request kind."""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support" / "python"))
sys.path.insert(0, str(REPO / "bench"))
from package_bench import SOURCES, TEXT_SOURCES, build_payload, carriable, timed  # noqa: E402
from setupkit_testing.installers import write_installer_tree  # noqa: E402
from setupkit_testing.paths import build_path, fresh_folder, winpath  # noqa: E402
from setupkit_testing.trees import tree_digest  # noqa: E402
from setupkit_testing.wine import WINE, WINESERVER, wine_env  # noqa: E402

SETUPKIT = build_path("native-release", "src", "tools", "setupkit", "setupkit")
DOC_ROOT = Path("/usr/share/doc")
DLL_ROOT = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
DOC_FILES = 2600
DLL_FILES, DLL_BYTES, DLL_MAX_BYTES = 68, 48 << 20, 4 << 20
# Longer names would meet the stub's path budget under a deep temporary folder.
MAX_REL_PATH = 150
DEVICES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"} | {
    f"{kind}{n}" for kind in ("COM", "LPT") for n in range(10)}
# The many-files payload: small text files, a hundred to a folder.
SMALL_FILES, SMALL_PER_FOLDER = 100_000, 100
# The two synthetic trees that split the request count into per-file and per-folder parts.
SPLIT_FILES = 300
SPLIT_FILE_BYTES = 2048
# A line of the server's trace: the thread, the request, and either its arguments (a
# request) or ") = STATUS" and the reply's fields.
TRACE_LINE = re.compile(rb"^([0-9a-f]{4,8}): ([a-z_0-9]+)\((.*)")
NEW_TID = re.compile(rb"tid=([0-9a-f]+)")


def storable(rel):
    """Whether every stub and NSIS store the relative path as it is on Windows."""
    parts = rel.split("/")
    return (len(rel) <= MAX_REL_PATH and all(carriable(p) for p in parts) and
            all(p.split(".")[0].upper() not in DEVICES and not p.endswith((".", " "))
                for p in parts))


def copy_selection(root, selection):
    """Copies (source, relative path) pairs to root; a copy of the same selection made
    before is kept."""
    marker = root.parent / "payload.complete"
    key = f"{len(selection)} {sum(os.path.getsize(s) for s, _ in selection)}"
    if marker.exists() and marker.read_text() == key:
        return
    marker.unlink(missing_ok=True)
    fresh_folder(root)
    for source, rel in selection:
        target = root / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, target)
    marker.write_text(key)


def doc_selection():
    """Whole package folders of /usr/share/doc in name order, until DOC_FILES files: a
    documentation tree of many small files in many folders."""
    selection = []
    for package in sorted(os.listdir(DOC_ROOT)):
        base = DOC_ROOT / package
        if base.is_symlink() or not base.is_dir():
            continue
        for folder, folders, files in os.walk(base):
            folders[:] = sorted(f for f in folders if not os.path.islink(os.path.join(folder, f)))
            seen = set()
            for name in sorted(files):
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, DOC_ROOT).replace(os.sep, "/")
                if (name.upper() in seen or os.path.islink(path) or not os.path.isfile(path)
                        or not os.access(path, os.R_OK) or not storable(rel)):
                    continue
                seen.add(name.upper())
                selection.append((path, rel))
        if len(selection) >= DOC_FILES:
            return selection
    raise SystemExit(f"{DOC_ROOT} holds fewer than {DOC_FILES} files")


def dll_selection():
    """Wine's x86_64 PE DLLs in name order, each at most DLL_MAX_BYTES, while DLL_FILES of
    them fit in DLL_BYTES."""
    selection, total = [], 0
    for name in sorted(os.listdir(DLL_ROOT)):
        path = DLL_ROOT / name
        size = path.stat().st_size
        if not name.endswith(".dll") or size > DLL_MAX_BYTES or total + size > DLL_BYTES:
            continue
        selection.append((str(path), name))
        total += size
        if len(selection) == DLL_FILES:
            return selection
    raise SystemExit(f"{DLL_ROOT} holds fewer than {DLL_FILES} fitting DLLs")


def small_tree(root):
    """SMALL_FILES text files of 200 to 3 000 bytes, SMALL_PER_FOLDER to a folder, the same
    on every run (a tree made before is kept)."""
    marker = root.parent / "payload.complete"
    key = f"small {SMALL_FILES} {SMALL_PER_FOLDER}"
    if marker.exists() and marker.read_text() == key:
        return
    marker.unlink(missing_ok=True)
    fresh_folder(root)
    for i in range(SMALL_FILES):
        folder = root / f"part{i // SMALL_PER_FOLDER:04d}"
        if i % SMALL_PER_FOLDER == 0:
            folder.mkdir()
        line = f"entry {i}: a small file of a tree with very many of them\n".encode()
        (folder / f"file{i:06d}.txt").write_bytes((line * 60)[:200 + (i * 7919) % 2801])
    marker.write_text(key)


def split_tree(root, nested):
    """SPLIT_FILES small files, all in one folder or each in a folder of its own."""
    fresh_folder(root)
    for i in range(SPLIT_FILES):
        path = root / (f"d{i:04d}/f{i:04d}.txt" if nested else f"f{i:04d}.txt")
        path.parent.mkdir(exist_ok=True)
        path.write_bytes((f"line {i} of a small file\n" * 100).encode()[:SPLIT_FILE_BYTES])


def tree_shape(root):
    files = folders = size = 0
    for _, dirs, names in os.walk(root):
        folders += len(dirs)
        files += len(names)
        size += sum(os.path.getsize(os.path.join(_, n)) for n in names)
    return files, folders, size


class Server:
    """The prefix's wineserver, started by the bench: its CPU time is read around each run,
    and for the request count it runs with its trace on."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.proc = None
        self.trace = None

    def start(self, trace=None):
        self.stop()
        env = dict(os.environ, WINEPREFIX=str(self.prefix), WINEDEBUG="-all")
        self.trace = open(trace, "wb") if trace else None
        # -d1 traces every request and its reply, one line each, to the server's stderr.
        debug = ["-d1"] if trace else []
        self.proc = subprocess.Popen([WINESERVER, *debug, "-f", "-p"], env=env,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=self.trace or subprocess.DEVNULL,
                                     start_new_session=True)
        # The prefix's services start here, not inside the first measured run.
        subprocess.run([WINE, "wineboot"], env=wine_env(self.prefix), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        time.sleep(1)

    def stop(self):
        env = dict(os.environ, WINEPREFIX=str(self.prefix))
        subprocess.run([WINESERVER, "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        subprocess.run([WINESERVER, "-w"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                       timeout=60)
        if self.proc is not None:
            self.proc.wait(timeout=60)
            self.proc = None
        if self.trace is not None:
            self.trace.close()
            self.trace = None

    def cpu(self):
        """User and system seconds the server has used."""
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Product:
    """One payload kind: its tree with the installer side, and the installers of both
    sides made from it."""

    def __init__(self, name, work, side):
        self.name = name
        self.work = work
        self.tree = work / "payload"
        self.side = side
        self.installers = {}
        self.builds = {}

    def expected(self):
        """The digest of the tree every unpack must give: both slot folders."""
        digest = {"install_data": None, "cv3_data": None}
        for slot, source in (("install_data", self.side), ("cv3_data", self.tree)):
            digest.update({f"{slot}/{k}": v for k, v in tree_digest(source).items()})
        return digest


def nsis_script(product, target, output):
    """One solid LZMA stream with a 16 MiB dictionary, silent, the same two folders."""
    return "\n".join([
        "Unicode true",
        f"Target {target}",
        "SetCompressor /SOLID lzma",
        "SetCompressorDictSize 16",
        'Name "peer bench"',
        f'OutFile "{output}"',
        'InstallDir "$TEMP\\peer-bench"',
        "RequestExecutionLevel user",
        "SilentInstall silent",
        "Section",
        'SetOutPath "$INSTDIR\\install_data"',
        f'File /r "{product.side}/*"',
        'SetOutPath "$INSTDIR\\cv3_data"',
        f'File /r "{product.tree}/*"',
        "SectionEnd",
        ""])


def build_installers(product, archs, best=True, before_stub=None):
    """Ours with `setupkit build` (default, and --best for x64: the packages are the same for
    both stubs) and NSIS's with makensis, each timed once; the sizes and build figures go
    to product.installers and product.builds. With before_stub, also the default layout
    around that (earlier) x64 stub."""
    out = fresh_folder(product.work / "installers")
    if before_stub is not None:
        exe = out / "before-x64.exe"
        product.builds["before x64 default"] = timed([
            SETUPKIT, "build", "-q", "--installer-side", product.side, "--product", product.tree,
            "-o", exe, "--stub", before_stub])
        product.installers["before x64 default"] = exe
    for arch in archs:
        nsis_target = {"x64": "amd64-unicode", "i686": "x86-unicode"}[arch]
        stub = ["--arch", "x64"] if arch == "x64" else []
        layouts = [("default", [])] + ([("--best", ["--best"])] if best and arch == "x64" else [])
        for layout, extra in layouts:
            exe = out / f"ours-{arch}{extra and '-best' or ''}.exe"
            label = f"ours {arch} {layout}"
            product.builds[label] = timed([SETUPKIT, "build", "-q", "--installer-side",
                                           product.side, "--product", product.tree, "-o", exe,
                                           *stub, *extra])
            product.installers[label] = exe
        script = out / f"nsis-{arch}.nsi"
        exe = out / f"nsis-{arch}.exe"
        script.write_text(nsis_script(product, nsis_target, exe))
        label = f"NSIS {arch}"
        product.builds[label] = timed(["makensis", "-V1", script])
        product.installers[label] = exe


def unpack_command(label, exe, target):
    if label.startswith("NSIS"):
        # /D= is the last argument, unquoted, as NSIS wants it.
        return [WINE, exe, "/S", f"/D={winpath(target)}"]
    return [WINE, exe, "-u", f"-out:{winpath(target)}"]


class PeakSampler:
    """The highest resident set (VmHWM) of any process whose command line names the
    installer, read every 20 ms while it runs. Needed on the emulated route, where the
    program runs in a process of its own (start.exe creates it, outside the timed tree)."""

    def __init__(self, exe):
        self.name = str(exe.name).encode()
        self.peak = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        self.thread.join()

    def sample(self):
        while not self.done.wait(0.02):
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if self.name not in Path(f"/proc/{pid}/cmdline").read_bytes():
                        continue
                    status = Path(f"/proc/{pid}/status").read_text()
                except OSError:
                    continue
                match = re.search(r"^VmHWM:\s+(\d+) kB", status, re.M)
                if match:
                    self.peak = max(self.peak, int(match.group(1)))


def unpack_runs(product, labels, runs, server, env):
    """Interleaved runs (ours, NSIS, ours, NSIS...); each run's tree is compared with the
    source. Returns {label: [(seconds, peak KiB, server CPU seconds)]}; the peak is the
    larger of /usr/bin/time's and the sampled one."""
    expected = product.expected()
    target = product.work / "unpacked"
    results = collections.defaultdict(list)
    for run in range(runs):
        for label in labels:
            shutil.rmtree(target, ignore_errors=True)
            subprocess.run(["sync"], check=False)
            before = server.cpu()
            exe = product.installers[label]
            with PeakSampler(exe) as sampler:
                seconds, peak, _ = timed(unpack_command(label, exe, target), env=env)
            peak = max(peak, sampler.peak)
            server_cpu = server.cpu() - before
            if tree_digest(target) != expected:
                raise SystemExit(f"{label} on {product.name}: the unpacked tree differs from "
                                 "the source")
            results[label].append((seconds, peak, server_cpu))
        print(f"  {product.name}: run {run + 1} of {runs} done", flush=True)
    shutil.rmtree(target, ignore_errors=True)
    return results


def process_requests(lines, unix_pid):
    """A Counter of the request kinds that the threads of one process (its first thread
    starts with unix_pid, the others are created by its own threads) sent, from trace
    lines: the prefix's services and other processes are left out."""
    threads, counter = set(), collections.Counter()
    for line in lines:
        match = TRACE_LINE.match(line)
        if not match:
            continue
        tid, name, rest = match.groups()
        if name == b"init_first_thread" and rest.startswith(b" unix_pid=%d," % unix_pid):
            threads.add(tid)
        if tid not in threads:
            continue
        if rest.startswith(b") = "):
            if name == b"new_thread":
                threads.add(NEW_TID.search(rest).group(1))
            continue
        counter[name.decode()] += 1
    return counter


def count_requests(trace, command, env):
    """Runs command against the traced server; returns a Counter of the request kinds its
    process sent."""
    start = trace.stat().st_size
    proc = subprocess.Popen([str(c) for c in command], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if proc.wait() != 0:
        raise SystemExit(f"{command[1]} failed under the traced server")
    time.sleep(0.5)
    with open(trace, "rb") as f:
        f.seek(start)
        counter = process_requests(f, proc.pid)
    if not counter:
        raise SystemExit(f"no request of {command[1]} found in the server's trace")
    return counter


def request_counts(products, split, server, env, labels):
    """Each installer's requests on its tree, less those of the same kind of installer on
    a one-file tree (process start and end); and the split trees' per-file and per-folder
    counts. Returns ({(product, label): Counter}, {label: Counter per file},
    {label: Counter per folder})."""
    trace = split["one file"].work.parent / "peer-server.trace"
    server.start(trace)
    try:
        counts = {}
        # A first run of each kind in a fresh server makes requests that later runs do not
        # (NSIS's about 1 000 more): one run on the one-file tree first, not counted.
        for product in [split["one file"], *split.values(), *products]:
            for label in labels:
                target = product.work / "unpacked"
                shutil.rmtree(target, ignore_errors=True)
                counts[(product.name, label)] = count_requests(
                    trace, unpack_command(label, product.installers[label], target), env)
                if tree_digest(target) != product.expected():
                    raise SystemExit(f"{label} on {product.name}: the traced unpack differs")
                shutil.rmtree(target, ignore_errors=True)
    finally:
        server.stop()
        trace.unlink(missing_ok=True)
    per_file, per_folder = {}, {}
    for label in labels:
        one, flat, nested = (counts[(k, label)] for k in ("one file", "flat", "nested"))
        per_file[label] = {k: (flat[k] - one[k]) / (SPLIT_FILES - 1) for k in flat | one}
        per_folder[label] = {k: (nested[k] - flat[k]) / SPLIT_FILES for k in nested | flat}
    return counts, per_file, per_folder


def mib(n):
    return n / 2**20


def report(products, results, counts, per_file, per_folder, args, load):
    if args.sizes_only:
        when, runs = "after the builds", "sizes only, no Wine run"
    else:
        when = "before the runs"
        runs = f"{args.runs} wine64 runs" + (f", {args.runs32} 32-bit runs" if args.i686
                                             else ", 32-bit route not run")
    print(f"\n{os.cpu_count()} processors; load average {when} "
          + " ".join(f"{x:.1f}" for x in load) + f"; {runs}")
    print("\n| payload | files | folders | MiB |\n| --- | ---: | ---: | ---: |")
    for p in products:
        files, folders, size = tree_shape(p.tree)
        print(f"| {p.name} | {files} | {folders} | {mib(size):.1f} |")

    print("\nInstaller bytes (ratio to NSIS's of the same architecture):")
    print("| payload | installer | bytes | vs NSIS | build s | build CPU s | build peak MiB |")
    print("| --- | --- | ---: | ---: | ---: | ---: | ---: |")
    for p in products:
        for label, exe in p.installers.items():
            nsis = p.installers[f"NSIS {label.split()[1]}"].stat().st_size
            seconds, peak, cpu = p.builds[label]
            print(f"| {p.name} | {label} | {exe.stat().st_size} | "
                  f"{exe.stat().st_size / nsis:.3f} | {seconds:.1f} | {cpu:.1f} | "
                  f"{peak / 1024:.0f} |")

    if not results:
        return
    print("\nUnpack (each figure the min over the runs; the server's CPU time during a run):")
    print("| payload | route | installer | min s | vs NSIS | all runs s | server CPU s | "
          "peak MiB |")
    print("| --- | --- | --- | ---: | ---: | --- | ---: | ---: |")
    for (name, route), by_label in results.items():
        nsis = min(s for s, _, _ in by_label[next(k for k in by_label if k.startswith("NSIS"))])
        for label, samples in by_label.items():
            best = min(s for s, _, _ in samples)
            print(f"| {name} | {route} | {label} | {best:.2f} | {best / nsis:.2f} | "
                  + " ".join(f"{s:.2f}" for s, _, _ in samples)
                  + f" | {min(c for _, _, c in samples):.2f} | "
                  f"{min(k for _, k, _ in samples) / 1024:.0f} |")

    if not counts:
        return
    labels = sorted({label for _, label in counts})
    print("\nServer requests under wine64 (one traced run each; 'less start' subtracts the "
          "same installer's run on a one-file tree):")
    print("| tree | installer | requests | less start | per file | per folder+file |")
    print("| --- | --- | ---: | ---: | ---: | ---: |")
    for p in products:
        files, folders, _ = tree_shape(p.tree)
        for label in labels:
            total = sum(counts[(p.name, label)].values())
            net = total - sum(counts[("one file", label)].values())
            print(f"| {p.name} | {label} | {total} | {net} | {net / files:.1f} | "
                  f"{net / (files + folders):.1f} |")
    print(f"\nPer file ({SPLIT_FILES} files of {SPLIT_FILE_BYTES} bytes in one folder) and "
          f"per folder (the same files, each in a folder of its own), by request kind:")

    def weight(kind):
        return max(abs(per_file[label].get(kind, 0)) + abs(per_folder[label].get(kind, 0))
                   for label in labels)

    seen = {k for label in labels for k in [*per_file[label], *per_folder[label]]}
    kinds = sorted((k for k in seen if weight(k) >= 0.05), key=lambda k: -weight(k))
    print("| request | " + " | ".join(f"{label} per file | {label} per folder" for label in labels)
          + " |")
    print("| --- |" + " ---: | ---: |" * len(labels))
    for kind in kinds:
        print(f"| {kind} | " + " | ".join(
            f"{per_file[label].get(kind, 0):.2f} | {per_folder[label].get(kind, 0):.2f}"
            for label in labels) + " |")
    print("| all | " + " | ".join(
        f"{sum(per_file[label].values()):.2f} | {sum(per_folder[label].values()):.2f}"
        for label in labels) + " |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5, help="interleaved wine64 runs")
    parser.add_argument("--runs32", type=int, default=2, help="interleaved 32-bit runs")
    parser.add_argument("--no-i686", dest="i686", action="store_false",
                        help="leave out the 32-bit route (emulated here: slow)")
    parser.add_argument("--no-count", dest="count", action="store_false",
                        help="leave out the traced runs that count server requests")
    parser.add_argument("--sizes-only", dest="sizes_only", action="store_true",
                        help="build and size the installers only: no Wine run")
    parser.add_argument("--payloads", default="docs,dlls,programs,text",
                        help="of docs, dlls, programs, text and small (100 000 files)")
    parser.add_argument("--before-stub", type=Path,
                        help="an earlier x64 stub, unpacked beside ours in the wine64 runs")
    parser.add_argument("--payload-mib", type=int, default=170)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--wineprefix", type=Path)
    args = parser.parse_args()
    if not args.sizes_only and args.wineprefix is None:
        parser.error("--wineprefix is needed unless --sizes-only")
    work = args.work.resolve()
    archs = ["x64", "i686"] if args.i686 else ["x64"]

    side = write_installer_tree(fresh_folder(work / "peer-side") / "tree")
    products = []
    for name in filter(None, args.payloads.split(",")):
        product = Product(name, work / f"peer-{name}", side)
        print(f"building the {name} payload ...", flush=True)
        if name == "docs":
            copy_selection(product.tree, doc_selection())
        elif name == "dlls":
            copy_selection(product.tree, dll_selection())
        elif name == "small":
            small_tree(product.tree)
        elif name in ("programs", "text"):
            build_payload(product.tree, args.payload_mib << 20,
                          SOURCES if name == "programs" else TEXT_SOURCES)
        else:
            raise SystemExit(f"unknown payload {name}")
        products.append(product)
    for product in products:
        print(f"building the installers of {product.name} ...", flush=True)
        build_installers(product, archs, before_stub=args.before_stub)

    if args.sizes_only:
        report(products, {}, {}, {}, {}, args, os.getloadavg())
        return
    split = {}
    if args.count:
        for name, make in (("one file", None), ("flat", False), ("nested", True)):
            product = Product(name, work / f"peer-split-{name.replace(' ', '-')}", side)
            if make is None:
                fresh_folder(product.tree)
                (product.tree / "one.txt").write_bytes(b"one file\n")
            else:
                split_tree(product.tree, make)
            build_installers(product, ["x64"], best=False)
            split[name] = product

    env = wine_env(args.wineprefix)
    server = Server(args.wineprefix)
    load = os.getloadavg()
    results = {}
    try:
        server.start()
        for product in products:
            print(f"unpacking {product.name} ...", flush=True)
            labels = ["ours x64 default", "NSIS x64", "ours x64 --best"]
            if args.before_stub is not None:
                labels.append("before x64 default")
            results[(product.name, "wine64")] = unpack_runs(product, labels, args.runs, server,
                                                            env)
            if args.i686:
                results[(product.name, "32-bit")] = unpack_runs(
                    product, ["ours i686 default", "NSIS i686"], args.runs32, server, env)
    finally:
        server.stop()
    counts, per_file, per_folder = {}, {}, {}
    if args.count:
        print("counting server requests ...", flush=True)
        counts, per_file, per_folder = request_counts(
            products, split, server, env, ["ours x64 default", "NSIS x64"])
    report(products, results, counts, per_file, per_folder, args, load)


if __name__ == "__main__":
    sys.exit(main())
