"""End-to-end demonstration: pack a sample installer program and a sample product, make
the installers (i686, the shipped one, and x64), run each under Wine in install mode with
a private X display and a loopback ping server, and say what happened.

Run by scripts/main.sh after the builds; every run starts from an empty build/demo."""

import os
import random
import subprocess
import sys
import time
from pathlib import Path, PureWindowsPath

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support" / "python"))
from setupkit_testing.installers import read_report, write_installer_tree  # noqa: E402
from setupkit_testing.paths import (BUILD, NATIVE_SETUPKIT, fixture_path, fresh_folder,  # noqa: E402
                                    read_i686_route, stub_path)
from setupkit_testing.pingserver import PingServer  # noqa: E402
from setupkit_testing.trees import tree_files  # noqa: E402
from setupkit_testing.wine import WINE, WINESERVER, running_prefix, xvfb_display  # noqa: E402

DEMO = BUILD / "demo"
SETUPKIT = NATIVE_SETUPKIT
STUB_I686 = stub_path("win32")
STUB_X64 = stub_path("win64")

NEW_HOME = r"C:\SetupKitDemo\New"
OLD_HOME = r"C:\SetupKitDemo\Old"


def fail(message):
    print(f"demo: {message}", file=sys.stderr)
    sys.exit(1)


def run(args, env=None, cwd=None, timeout=300):
    result = subprocess.run([str(a) for a in args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=timeout)
    if result.returncode != 0:
        fail(f"{Path(str(args[0])).name} {' '.join(map(str, args[1:3]))} failed "
             f"({result.returncode}): {result.stderr.decode(errors='replace').strip()}")
    return result


def run_in_wine(wine, *args, timeout=300):
    return run([WINE, *args], env=wine.env, timeout=timeout)


def write_product(root):
    """A product tree: the browser's programs (stand-ins) and some data files."""
    rng = random.Random(7)
    browser = fixture_path("samplebrowser.exe").read_bytes()
    for name in ("Corvida.exe", "CvAppLoader.exe", "CvStart.exe"):
        (root / "Bin").mkdir(parents=True, exist_ok=True)
        (root / "Bin" / name).write_bytes(browser)
    lines = []
    for i in range(24):
        rel = Path("resources") / f"part{i % 3}" / f"data{i:02d}.bin"
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        pattern = bytes(rng.getrandbits(8) for _ in range(512))
        data = pattern * 200 + os.urandom(60_000)
        (root / rel).write_bytes(data)
    for path in sorted(tree_files(root)):
        rel = path.relative_to(root)
        lines.append(f"{str(rel).replace('/', chr(92))} {path.stat().st_size}")
    (root / "manifest.txt").write_text("\n".join(lines) + "\n")


def write_installer_side(root, report, server):
    write_installer_tree(
        root, report=report, slient=1, wait_mutex_ms=60000,
        answer=("[config]\r\n"
                f"RunCorvidaPath=\"{NEW_HOME}\\Bin\\Corvida.exe\" set 20000\r\n"
                f"csf={NEW_HOME}\\;{OLD_HOME}\\\r\n"),
        pings="".join(f"{server.url(f'/ping?event=install&step={n}')}\r\n" for n in (1, 2, 3)))


def mib(n):
    return f"{n / (1 << 20):.1f} MiB"


def run_installer(wine, setup, report, server, tool, shortcut, old_target):
    """One install run with no options from a fresh shortcut and no report; prints what
    happened and returns whether it did everything it should."""
    report.unlink(missing_ok=True)
    run_in_wine(wine, tool, "make", shortcut, old_target, OLD_HOME + r"\Bin", old_target, "0", "", "")
    pings_before = len(server.recorded())
    started = time.monotonic()
    # No pipes: the browser the run starts would hold them open after the stub has ended.
    result = wine.run(setup, cwd=DEMO, timeout=300, capture=False)
    elapsed = time.monotonic() - started
    if not report.is_file():
        fail(f"the installer program left no report: {setup.name} did not run it")
    record = read_report(report)
    base = PureWindowsPath(record["cwd"]).parent
    link = run_in_wine(wine, tool, "read", shortcut).stdout.decode("latin-1").strip().split("|")
    pings = server.recorded()[pings_before:]

    print(f"Ran {setup.name} under Wine with no options: exit code {result.returncode}, "
          f"{elapsed:.1f} s in all.")
    print(f"  Extracted into {base}: install_data and cv3_data.")
    params = record["commandline"].split('"', 2)[-1] if record["commandline"].startswith('"') else record["commandline"]
    print(f"  Installer ZuDarazov.exe started in {record['cwd']} with parameters "
          f"[{params}], window {'hidden' if record.get('show') == '0' else 'shown'}.")
    complete = record["product_incomplete"] == "0"
    print(f"  Mutex Ri3_DevoViredoviZur seen by the installer: "
          f"{'yes' if record['mutex_seen'] == '1' else 'no'}; product files complete then: "
          f"{'yes' if complete else 'no'} ({record['product_files']} listed).")
    print(f"  Pings received by the local server ({len(pings)}):")
    for line in pings:
        print(f"    {line}")
    print(f"  Desktop shortcut Corvida.lnk: {old_target} -> {link[0]} "
          f"(working folder {link[1]}, icon {link[2]},{link[3]}).")
    temp = wine.linux(str(base))
    print(f"  Temporary folder {base} removed: {'yes' if not temp.exists() else 'NO'}.")
    return (result.returncode == 0 and record["mutex_seen"] == "1" and complete and len(pings) == 3
            and link[0].lower() == (NEW_HOME + r"\Bin\Corvida.exe").lower() and not temp.exists())


def main():
    tool = fixture_path("shelllinktool.exe")
    for exe in (SETUPKIT, STUB_I686, STUB_X64, fixture_path("ZuDarazov.exe"),
                fixture_path("samplebrowser.exe"), tool):
        if not Path(exe).is_file():
            fail(f"{exe} is missing: build the native, win64 and win32 presets first")
    route = read_i686_route()
    prefix = DEMO / "wineprefix"
    if DEMO.exists():
        subprocess.run([WINESERVER, "-k"], env=dict(os.environ, WINEPREFIX=str(prefix)),
                       stdin=subprocess.DEVNULL, capture_output=True)
    fresh_folder(DEMO)

    server = PingServer(lifetime=600)
    with xvfb_display(first=100) as display, running_prefix(prefix, display) as wine:
        # The browser as the installer would have put it, and a desktop shortcut that still
        # points at the previous program folder (made anew before each run).
        for home in (NEW_HOME, OLD_HOME):
            bin_folder = wine.linux(home + r"\Bin")
            bin_folder.mkdir(parents=True)
            (bin_folder / "Corvida.exe").write_bytes(fixture_path("samplebrowser.exe").read_bytes())
        desktop = run_in_wine(wine, tool, "folders").stdout.decode("latin-1").splitlines()[0]
        wine.linux(desktop).mkdir(parents=True, exist_ok=True)
        shortcut = str(PureWindowsPath(desktop, "Corvida.lnk"))
        old_target = OLD_HOME + r"\Bin\Corvida.exe"

        report = DEMO / "installer-report.txt"
        init_tree, product_tree = DEMO / "installer-side", DEMO / "product"
        write_installer_side(init_tree, report, server)
        write_product(product_tree)
        init_pkg, product_pkg = DEMO / "init.pkg", DEMO / "product.pkg"
        run([SETUPKIT, "pack", init_tree, init_pkg])
        run([SETUPKIT, "pack", product_tree, product_pkg])
        setup_i686, setup_x64 = DEMO / "setup-i686.exe", DEMO / "setup-x64.exe"
        for stub, out in ((STUB_I686, setup_i686), (STUB_X64, setup_x64)):
            run([SETUPKIT, "make", f"-in:{stub}", f"-out:{out}", f"-.init:{init_pkg}",
                 f"-.packet:{product_pkg}"])
        run([SETUPKIT, "inspect", "--no-entries", setup_i686])

        product_files = tree_files(product_tree)
        print()
        print(f"Packed the installer side ({len(tree_files(init_tree))} files) into "
              f"{mib(init_pkg.stat().st_size)} and the product ({len(product_files)} files, "
              f"{mib(sum(p.stat().st_size for p in product_files))}) "
              f"into {mib(product_pkg.stat().st_size)}.")
        print(f"The shipped installer (i686, checked with setupkit inspect): {setup_i686} "
              f"({mib(setup_i686.stat().st_size)}); its x64 twin: {setup_x64} "
              f"({mib(setup_x64.stat().st_size)}).")
        ok = True
        if route["route"] != "none":
            print(f"32-bit programs run here by the {route['route']} route: {route['reason']}.")
            ok = run_installer(wine, setup_i686, report, server, tool, shortcut, old_target)
        ok = run_installer(wine, setup_x64, report, server, tool, shortcut, old_target) and ok
        if not ok:
            fail("a run did not do everything it should (see above)")
        if route["route"] == "none":
            print(f"The shipped i686 installer was NOT run: {route['reason']}.")


if __name__ == "__main__":
    main()
