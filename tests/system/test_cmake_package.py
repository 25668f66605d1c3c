"""The CMake way in: the sample project (examples/cmake-sample) cross-builds its programs
with MinGW, finds the SetupKit package of the unpacked .deb and makes its installer with
the build target and with `cpack -G External`; both installers are sound, carry the
sample's identity and install the product under Wine."""

import json
import os
import shlex
import subprocess

import pytest

from setupkit_testing.paths import REPO, winpath
from setupkit_testing.signing import make_pkcs12, verify

SAMPLE = REPO / "examples" / "cmake-sample"
# x64: the 32-bit programs run emulated here, and the sample shows the same either way.
TOOLCHAIN = REPO / "cmake" / "mingw-x86_64.cmake"
INSTALLERS = {"target": "sample-setup.exe", "cpack": "CMakeSample-2.1.0-win64.exe"}
# The cases on the sample's build run on one worker, which builds it once.
ON_SAMPLE = pytest.mark.xdist_group("cmake-sample")


def run(*args, cwd=None, env=None):
    return subprocess.run([str(a) for a in args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, env=env)


def configure(source, build, installed, *options):
    return run("cmake", "-S", source, "-B", build, "-G", "Ninja",
               f"-DCMAKE_PREFIX_PATH={installed / 'usr'}", *options)


@pytest.fixture(scope="module")
def sample(installed, tmp_path_factory):
    build = tmp_path_factory.mktemp("cmake-sample")
    result = configure(SAMPLE, build, installed, f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}",
                       "-DSAMPLE_ARCH=x64")
    assert result.returncode == 0, result.stdout + result.stderr
    result = run("cmake", "--build", build, "--target", "installer")
    assert result.returncode == 0, result.stdout + result.stderr
    result = run("cpack", cwd=build)
    assert result.returncode == 0, result.stdout + result.stderr
    return build


@ON_SAMPLE
@pytest.mark.parametrize("way", sorted(INSTALLERS))
def test_sample_installer_is_sound_and_branded(installed, sample, way):
    result = run(installed / "usr" / "bin" / "setupkit", "inspect", "--json",
                 sample / INSTALLERS[way])
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["sound"] is True
    identity = report["image"]["identity"]
    assert identity["fileVersion"] == "2.1.0.0"
    assert identity["strings"]["ProductName"] == "CMake Sample"
    assert identity["strings"]["OriginalFilename"] == INSTALLERS[way]
    names = [sorted(e["name"] for e in slot["entries"]) for slot in report["slots"]]
    assert names == [["ZuDarazov.exe", "module_config.ini"], ["hello.exe", "readme.txt"]]


@ON_SAMPLE
@pytest.mark.parametrize("way", sorted(INSTALLERS))
def test_sample_installer_installs_the_product(sample, wine, workdir, way):
    target = workdir / "installed"
    result = wine.run(sample / INSTALLERS[way], winpath(target), cwd=workdir)
    assert result.returncode == 0, result
    assert (target / "hello.exe").read_bytes() == (sample / "hello.exe").read_bytes()
    assert (target / "readme.txt").read_bytes() == (SAMPLE / "readme.txt").read_bytes()
    greeting = wine.run(target / "hello.exe", cwd=workdir)
    assert greeting.stdout.decode().strip() == "Hello from the CMake sample"


def test_a_signed_release_build_signs_both_installers(installed, tmp_path):
    """The sample's release settings hand a PKCS#12 file to the function and the CPack
    script; the pass phrase comes from the environment of the build and of cpack."""
    password = "sample pass"
    p12, cert = make_pkcs12(tmp_path, password)
    build = tmp_path / "build"
    result = configure(SAMPLE, build, installed, f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}",
                       "-DSAMPLE_ARCH=x64", f"-DSAMPLE_SIGN_PKCS12={p12}")
    assert result.returncode == 0, result.stdout + result.stderr
    assert password not in (build / "CMakeCache.txt").read_text()
    env = dict(os.environ, RELEASE_P12_PASSWORD=password)
    for step in (["cmake", "--build", build, "--target", "installer"], ["cpack"]):
        result = run(*step, cwd=build, env=env)
        assert result.returncode == 0, result.stdout + result.stderr
    for name in INSTALLERS.values():
        verified, output = verify(cert, build / name)
        assert verified, output
        result = run(installed / "usr" / "bin" / "setupkit", "inspect", "--json",
                     "--no-entries", build / name)
        assert result.returncode == 0, result.stderr
        signature = json.loads(result.stdout)["image"]["signature"]
        assert signature["verdict"] == "sound" and signature["digestMatches"] is True


@ON_SAMPLE
@pytest.mark.parametrize("setting,message", [
    ("CPACK_SETUPKIT_INIT_DIR=", "SetupKit: CPACK_SETUPKIT_INIT_DIR is needed"),
    ("CPACK_EXTERNAL_ENABLE_STAGING=OFF", "set CPACK_EXTERNAL_ENABLE_STAGING to ON"),
    ("CPACK_SETUPKIT_VERSION=2.x", "--version 2.x: expected X.Y.Z"),
])
def test_cpack_fails_with_the_reason(sample, setting, message):
    result = run("cpack", "-D", setting, cwd=sample)
    assert result.returncode != 0
    assert message in " ".join((result.stdout + result.stderr).split())


# Each setting of setupkit_add_installer() and the `setupkit build` arguments it gives;
# files are taken from the source folder, the two folders from the fresh install.
SETTINGS = [
    ("ARCH x64", ["--arch", "x64"]),
    ("STUB my.exe", ["--stub", "{source}/my.exe"]),
    ("BEST", ["--best"]),
    ("JOBS 2", ["--jobs", "2"]),
    ("BASE_LENGTH 40", ["--base-length", "40"]),
    ("IDENTITY id.ini", ["--identity", "{source}/id.ini"]),
    ("ICON app.ico", ["--icon", "{source}/app.ico"]),
    ("VERSION 1.2.3", ["--version", "1.2.3"]),
    ('PRODUCT_NAME "My App"', ["--product-name", "My App"]),
    ("ELEVATION highestAvailable", ["--elevation", "highestAvailable"]),
    ('SIGN_COMMAND "signer --in {in} --out {out}"',
     ["--sign-command", "signer --in {in} --out {out}"]),
    ("SIGN_PKCS12 keys/release.p12 SIGN_PASSWORD_FILE /run/pass",
     ["--sign-pkcs12", "{source}/keys/release.p12", "--sign-password-file", "/run/pass"]),
    ("SIGN_PASSWORD_ENV P12_PASS", ["--sign-password-env", "P12_PASS"]),
    ("SIGN_TIMESTAMP http://ts.example", ["--sign-timestamp", "http://ts.example"]),
]


def write_project(folder, call, version=""):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(Settings LANGUAGES NONE)\n"
        f"find_package(SetupKit {version} REQUIRED)\n{call}\n")
    return folder


def build_command(build, target):
    """The `setupkit build` command line Ninja runs for the target, as arguments."""
    commands = run("ninja", "-C", build, "-t", "commands", target).stdout
    line = next(part for line in commands.splitlines() for part in line.split(" && ")
                if " build --installer-side " in part)
    return shlex.split(line)


@pytest.mark.parametrize("setting,expected", SETTINGS, ids=[s[0].split()[0] for s in SETTINGS])
def test_each_setting_becomes_its_build_option(installed, tmp_path, setting, expected):
    source = write_project(tmp_path / "src", "setupkit_add_installer(setup INIT_DIR init "
                           f"PRODUCT_DIR {tmp_path}/product OUTPUT out/setup.exe {setting})")
    build = tmp_path / "build"
    result = configure(source, build, installed)
    assert result.returncode == 0, result.stdout + result.stderr
    args = build_command(build, "setup")
    assert args[0] == str(installed / "usr" / "bin" / "setupkit")
    assert args[1:8] == ["build", "--installer-side", f"{build}/setup-install/init", "--product",
                         f"{tmp_path}/product", "-o", f"{build}/out/setup.exe"]
    assert args[8:] == [a.format(source=source) if a.startswith("{source}") else a
                        for a in expected] + ["--inspect", "--quiet"]


@pytest.mark.parametrize("call,version,message", [
    ("setupkit_add_installer(setup INIT_DIR a PRODUCT_DIR b)", "", "OUTPUT is needed"),
    ("setupkit_add_installer(setup INIT_DIR a PRODUCT_DIR b OUTPUT c SIGN x)", "",
     "unknown arguments SIGN;x"),
    ("", "2.0", "SetupKitConfig.cmake, version: 1.0.0"),
])
def test_configure_refuses(installed, tmp_path, call, version, message):
    source = write_project(tmp_path / "src", call, version)
    result = configure(source, tmp_path / "build", installed)
    assert result.returncode != 0
    assert message in " ".join(result.stderr.split())
