"""Building test installers: sample trees, packages (setupkit pack, native) and
installers (a stub's own make mode under Wine), and the sample installer's report."""

import os
import random
import subprocess
from pathlib import Path

from .paths import NATIVE_SETUPKIT, fixture_path, winpath

SAMPLE_INSTALLER = fixture_path("ZuDarazov.exe")


def write_product_tree(root, files=40, size=64 * 1024, seed=1):
    """A product tree in nested folders with "manifest.txt" listing every file and its
    size, which the sample installer checks once the product is complete."""
    rng = random.Random(seed)
    root = Path(root)
    lines = []
    for i in range(files):
        rel = Path(f"dir{i % 4}") / (f"sub{i % 3}" if i % 2 else "") / f"file{i:03d}.bin"
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        # Half random, half repetitive: realistic for compression and quick to pack.
        chunk = bytes(rng.getrandbits(8) for _ in range(256))
        data = (chunk * (size // 256 // 2)) + os.urandom(size // 2)
        data = data[: size + i]
        path.write_bytes(data)
        lines.append(f"{str(rel).replace('/', chr(92))} {len(data)}")
    (root / "manifest.txt").write_text("\n".join(lines) + "\n")
    return root


def write_installer_tree(root, report=None, slient=None, wait_mutex_ms=None, sleep_ms=None,
                         exit_code=None, answer=None, pings=None, extra_config=""):
    """The installer-side tree: the sample installer as "ZuDarazov.exe" and its
    "module_config.ini"; answer/pings become StartCorvida.ini/log.txt in the base folder."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    (root / "ZuDarazov.exe").write_bytes(SAMPLE_INSTALLER.read_bytes())
    config = []
    if slient is not None:
        config += ["[Config]", f"slient={slient}"]
    config.append("[Test]")
    if report is not None:
        config.append(f"report={winpath(report)}")
    if wait_mutex_ms is not None:
        config.append(f"waitMutexMs={wait_mutex_ms}")
    if sleep_ms is not None:
        config.append(f"sleepMs={sleep_ms}")
    if exit_code is not None:
        config.append(f"exitCode={exit_code}")
    (root / "module_config.ini").write_text("\r\n".join(config) + "\r\n" + extra_config)
    if answer is not None:
        (root / "answer.ini").write_bytes(answer if isinstance(answer, bytes) else answer.encode())
    if pings is not None:
        (root / "pings.txt").write_bytes(pings if isinstance(pings, bytes) else pings.encode())
    return root


def pack(source, package, setupkit=NATIVE_SETUPKIT):
    result = subprocess.run([str(setupkit), "pack", str(source), str(package)],
                            stdin=subprocess.DEVNULL, capture_output=True)
    assert result.returncode == 0, result.stderr.decode()
    return Path(package)


def make_installer(wine, stub, output, init=None, packet=None):
    """Runs make mode of the given stub under Wine to embed the given packages."""
    args = ["-m", f"-in:{winpath(stub)}", f"-out:{winpath(output)}"]
    if init is not None:
        args.append(f"-.init:{winpath(init)}")
    if packet is not None:
        args.append(f"-.packet:{winpath(packet)}")
    result = wine.run(stub, *args, cwd=Path(output).parent)
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    assert Path(output).is_file()
    return Path(output)


def small_product_package(root):
    """A product package of six small files, packed under root."""
    return pack(write_product_tree(root / "tree", files=6, size=8192), root / "product.pkg")


def recording_installer(wine, stub, product, folder, **config):
    """An installer whose sample installer records its run in folder/report.txt; config
    goes to write_installer_tree (it does not wait for the product mutex unless told)."""
    folder.mkdir(parents=True, exist_ok=True)
    config.setdefault("wait_mutex_ms", 0)
    tree = write_installer_tree(folder / "init-tree", report=folder / "report.txt", **config)
    init = pack(tree, folder / "init.pkg")
    return make_installer(wine, stub, folder / "setup.exe", init=init, packet=product)


def read_report(path):
    values = {}
    for line in Path(path).read_text(errors="replace").splitlines():
        key, _, value = line.partition("=")
        values[key] = value
    return values
