"""Signing inside the tool: make and build sign the complete installer, with the
osslsigncode form (a PKCS#12 file, its pass phrase from a file or the environment, a
time-stamp) or a signing command, and keep it only when its signature signs its own
Authenticode digest; inspect reports the signature and calls a changed file not sound."""

import json
import os
import subprocess
import sys

import pytest

from conftest import skip_unless_32bit_runs
from setupkit_testing.installers import read_report, write_installer_tree, write_product_tree
from setupkit_testing.paths import winpath
from setupkit_testing.signing import make_pkcs12, timestamp_server, verify

PASSWORD = "correct horse 'battery' $staple"
SIGNER = "CN=setupkit test signer"


def setupkit(setupkit_native, *args, env=None):
    return subprocess.run([str(setupkit_native), *map(str, args)], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=300, env=env)


def inspect_json(setupkit_native, installer):
    result = setupkit(setupkit_native, "inspect", installer, "--json", "--no-entries")
    return result.returncode, json.loads(result.stdout)


@pytest.fixture(scope="module")
def vendor(tmp_path_factory):
    """The vendor's PKCS#12 file, its certificate and a pass phrase file."""
    folder = tmp_path_factory.mktemp("vendor")
    p12, cert = make_pkcs12(folder, PASSWORD)
    password_file = folder / "password.txt"
    password_file.write_text(PASSWORD + "\n")
    return p12, cert, password_file


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    root = tmp_path_factory.mktemp("folders")
    return write_installer_tree(root / "init"), write_product_tree(root / "product", files=4,
                                                                    size=4096)


def osslsigncode_command(vendor):
    p12, _, password_file = vendor
    return (f"osslsigncode sign -pkcs12 '{p12}' -readpass '{password_file}' -h sha256 "
            "-in {in} -out {out}")


def build_signed(setupkit_native, stub, vendor, folders, setup):
    """`build` through the osslsigncode form, the pass phrase from a file."""
    p12, _, password_file = vendor
    result = setupkit(setupkit_native, "build", "--stub", stub, "--installer-side", folders[0],
                      "--product", folders[1], "--sign-pkcs12", p12, "--sign-password-file",
                      password_file, "-o", setup, "-q")
    assert result.returncode == 0, result.stderr.decode()
    return setup


def leftovers(folder, keep):
    return sorted(p.name for p in folder.iterdir() if p.name not in keep)


def test_built_in_form_signs_time_stamps_verifies_and_installs(setupkit_native, wine, stub,
                                                               vendor, workdir):
    skip_unless_32bit_runs(stub)
    p12, cert, _ = vendor
    report = workdir / "report.txt"
    tree = write_installer_tree(workdir / "init", report=report, wait_mutex_ms=60000)
    product = write_product_tree(workdir / "product", files=6, size=4096)
    setup = workdir / "example-setup.exe"
    env = dict(os.environ, VENDOR_PASS=PASSWORD)
    with timestamp_server(workdir / "tsa") as (url, tsa_cert):
        result = setupkit(setupkit_native, "build", "--stub", stub, "--installer-side", tree,
                          "--product", product, "--version", "2.4.1", "--company",
                          "Example Corp", "--sign-pkcs12", p12, "--sign-password-env",
                          "VENDOR_PASS", "--sign-timestamp", url, "-o", setup, env=env)
    assert result.returncode == 0, result.stderr.decode()
    assert f"signed: {SIGNER}, issued by {SIGNER}, sha256, time-stamp " in result.stdout.decode()
    verified, output = verify(cert, setup, tsa_cert)
    assert verified, output
    assert "Timestamp Server Signature verification: ok" in output
    code, report_json = inspect_json(setupkit_native, setup)
    assert code == 0 and report_json["sound"], report_json["fault"]
    signature = report_json["image"]["signature"]
    assert signature["verdict"] == "sound" and signature["digestMatches"] is True
    assert (signature["subject"], signature["issuer"]) == (SIGNER, SIGNER)
    assert signature["digestAlgorithm"] == "sha256"
    assert signature["timeStamp"].endswith(" UTC") and signature["signingTime"]
    assert report_json["image"]["identity"]["strings"]["CompanyName"] == "Example Corp"
    out = workdir / "base"
    assert wine.run(setup, f"-out:{winpath(out)}", cwd=workdir).returncode == 0
    record = read_report(report)
    assert record["mutex_seen"] == "1" and record["product_incomplete"] == "0"


def test_password_file_form_and_a_signing_command_give_verified_installers(
        setupkit_native, win64_stub, vendor, folders, workdir):
    cert = vendor[1]
    built = build_signed(setupkit_native, win64_stub, vendor, folders, workdir / "built.exe")
    # Names with blanks and shell syntax reach the signer as one argument each, and do
    # nothing else.
    made = workdir / "my setup; touch pwned $(touch pwned2).exe"
    result = setupkit(setupkit_native, "make", "--stub", win64_stub, "--sign-command",
                      osslsigncode_command(vendor), "-o", made)
    assert result.returncode == 0, result.stderr.decode()
    assert not (workdir / "pwned").exists() and not (workdir / "pwned2").exists()
    for installer in (built, made):
        verified, output = verify(cert, installer)
        assert verified, output
        signature = inspect_json(setupkit_native, installer)[1]["image"]["signature"]
        assert signature["verdict"] == "sound" and signature["timeStamp"] is None
    assert leftovers(workdir, {built.name, made.name}) == []


def test_the_pass_phrase_is_on_no_command_line(setupkit_native, win64_stub, vendor, workdir):
    """osslsigncode is wrapped by one that records its arguments, then runs it."""
    p12, cert, _ = vendor
    shim = workdir / "bin"
    shim.mkdir()
    record = workdir / "arguments.txt"
    real = subprocess.run(["sh", "-c", "command -v osslsigncode"], capture_output=True,
                          check=True).stdout.decode().strip()
    (shim / "osslsigncode").write_text(
        f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{record}'\nexec '{real}' \"$@\"\n")
    (shim / "osslsigncode").chmod(0o755)
    env = dict(os.environ, PATH=f"{shim}:{os.environ['PATH']}", VENDOR_PASS=PASSWORD)
    setup = workdir / "setup.exe"
    result = setupkit(setupkit_native, "make", "--stub", win64_stub, "--sign-pkcs12", p12,
                      "--sign-password-env", "VENDOR_PASS", "-o", setup, env=env)
    assert result.returncode == 0, result.stderr.decode()
    arguments = record.read_text()
    assert "-pkcs12" in arguments and "sha256" in arguments
    assert PASSWORD not in arguments and "horse" not in arguments
    assert verify(cert, setup)[0]


def test_a_byte_changed_after_signing_is_not_sound(setupkit_native, win64_stub, vendor, folders,
                                                   workdir):
    cert = vendor[1]
    setup = build_signed(setupkit_native, win64_stub, vendor, folders, workdir / "setup.exe")
    data = bytearray(setup.read_bytes())
    data[0x50] ^= 0x20  # the DOS stub's text: nothing else reads it
    changed = workdir / "changed.exe"
    changed.write_bytes(data)
    code, report_json = inspect_json(setupkit_native, changed)
    assert code == 1 and not report_json["sound"]
    assert report_json["fault"].startswith("signature: not sound")
    signature = report_json["image"]["signature"]
    assert signature["verdict"] == "not sound" and signature["digestMatches"] is False
    assert all(slot["sound"] for slot in report_json["slots"])
    text = setupkit(setupkit_native, "inspect", changed, "--no-entries")
    assert "  signature: not sound: the file's digest is not the signed one" in text.stdout.decode()
    assert "digest: sha256, does not match the file" in text.stdout.decode()
    assert not verify(cert, changed)[0]
    unsigned = setupkit(setupkit_native, "inspect", workdir / "setup.exe", "--no-entries")
    assert "  signature: sound\n" in unsigned.stdout.decode()


def other_installer_signer(workdir, vendor):
    """A signer that signs another installer than the one it is given."""
    other = workdir / "other.exe"
    return f"sh -c 'osslsigncode sign -pkcs12 \"$0\" -readpass \"$1\" -in \"$2\" -out \"$3\"' " \
           f"'{vendor[0]}' '{vendor[2]}' '{other}' {{out}} {{in}}", other


@pytest.mark.parametrize("case", ["fails", "writes nothing", "writes an empty file",
                                  "does not sign", "signs another", "cannot start"])
def test_a_signer_that_fails_leaves_no_output(setupkit_native, win64_stub, vendor, folders,
                                              workdir, case):
    init, product = folders
    setup = workdir / "setup.exe"
    setup.write_bytes(b"the release before")
    if case == "signs another":
        command, other = other_installer_signer(workdir, vendor)
        assert setupkit(setupkit_native, "make", "--stub", win64_stub, "--company", "Other",
                        "-o", other).returncode == 0
    else:
        command, other = {
            "fails": "sh -c 'echo the token is locked >&2; exit 3' sh {in} {out}",
            "writes nothing": "true {in} {out}",
            "writes an empty file": "sh -c ': > \"$1\"' {in} {out}",
            "does not sign": "cp {in} {out}",
            "cannot start": "no-such-signer {in} {out}",
        }[case], None
    expected = {
        "fails": "the signer sh failed (exit code 3): no installer written",
        "writes nothing": "the signer wrote nothing: no installer written",
        "writes an empty file": "the signer wrote nothing: no installer written",
        "does not sign": "the signer's output carries no signature: no installer written",
        "signs another": "the signer changed the installer",
        "cannot start": "cannot start no-such-signer",
    }[case]
    for command_name, folder_options in (("make", ["--init", os.devnull]),
                                         ("build", ["--installer-side", init, "--product",
                                                    product])):
        result = setupkit(setupkit_native, command_name, "--stub", win64_stub, *folder_options,
                          "--sign-command", command, "-o", setup, "-q")
        assert result.returncode == 1, result.stderr.decode()
        assert expected in result.stderr.decode()
        if case == "fails":
            assert "the token is locked" in result.stderr.decode()
        assert setup.read_bytes() == b"the release before"
        keep = {setup.name, "other.exe"} if other else {setup.name}
        assert leftovers(workdir, keep) == []


@pytest.mark.parametrize("options,message", [
    (["--sign-command", "osslsigncode sign -in {in}"], "both {in} and {out}"),
    (["--sign-command", "osslsigncode 'sign {in} {out}"], "unfinished quote"),
    (["--sign-command", "{in} {out}"], "cannot be a placeholder"),
    (["--sign-command", "x {in} {out}", "--sign-pkcs12", "v.p12"], "exclude each other"),
    (["--sign-password-file", "p.txt"], "go with --sign-pkcs12"),
    (["--sign-timestamp", "http://localhost/"], "go with --sign-pkcs12"),
    (["--sign-pkcs12", "v.p12", "--sign-password-env", "SETUPKIT_TEST_UNSET"], "is not set"),
    (["--sign-pkcs12", "v.p12", "--sign-password-env", "A", "--sign-password-file", "p"],
     "exclude each other"),
])
def test_signing_usage_errors_write_nothing(setupkit_native, win64_stub, workdir, options,
                                            message):
    setup = workdir / "setup.exe"
    result = setupkit(setupkit_native, "make", "--stub", win64_stub, *options, "-o", setup)
    assert result.returncode == 2 and message in result.stderr.decode()
    assert not setup.exists()


def test_the_stubs_own_form_of_make_takes_no_signing_options(setupkit_native, win64_stub, workdir):
    """The stub's own form takes no signing options: it stays byte for byte the stub's."""
    result = setupkit(setupkit_native, "make", f"-in:{win64_stub}", f"-out:{workdir / 'a.exe'}",
                      "--sign-command", "x {in} {out}")
    assert result.returncode == 2 and not (workdir / "a.exe").exists()


def test_the_template_is_split_by_the_tool_and_filled_in_each_word(setupkit_native, win64_stub,
                                                                   workdir):
    """A recording signer shows the words it was given (and fails, so nothing is kept)."""
    recorder = workdir / "record.py"
    record = workdir / "words.json"
    recorder.write_text("import json, sys\n"
                        f"json.dump(sys.argv[1:], open({str(record)!r}, 'w'))\nsys.exit(1)\n")
    template = (f"{sys.executable} {recorder} 'a  b' \"c \\\"d\\\" \\\\e 'f'\" g\\ h\\\\ "
                "{in}.x --out={out} '{in}'")
    setup = workdir / "setup.exe"
    result = setupkit(setupkit_native, "make", "--stub", win64_stub, "--sign-command", template,
                      "-o", setup)
    assert result.returncode == 1 and not setup.exists()
    words = json.loads(record.read_text())
    assert words[:3] == ["a  b", "c \"d\" \\e 'f'", "g h\\"]
    unsigned, signed = words[5], words[4][len("--out="):]
    assert words[3] == unsigned + ".x" and words[4].startswith("--out=")
    for path in (unsigned, signed):
        assert os.path.dirname(path) in ("", str(workdir)) and path != str(setup)
    assert unsigned != signed


def test_the_identity_file_names_the_signer_and_options_replace_it(setupkit_native, win64_stub,
                                                                   vendor, workdir):
    p12, cert, password_file = vendor
    release = workdir / "release"
    release.mkdir()
    (release / "vendor.p12").write_bytes(p12.read_bytes())
    ini = release / "identity.ini"
    ini.write_text("[identity]\nsign-pkcs12 = vendor.p12\nsign-password-env = VENDOR_PASS\n")
    env = dict(os.environ, VENDOR_PASS=PASSWORD)
    signed, plain = workdir / "signed.exe", workdir / "plain.exe"
    result = setupkit(setupkit_native, "make", "--stub", win64_stub, "--identity", ini, "-o",
                      signed, env=env)
    assert result.returncode == 0, result.stderr.decode()
    assert verify(cert, signed)[0]
    assert setupkit(setupkit_native, "make", "--stub", win64_stub, "-o", plain).returncode == 0
    # Signing keys alone give the installer no identity of the file's.
    signed_report, plain_report = (inspect_json(setupkit_native, f)[1] for f in (signed, plain))
    assert signed_report["image"]["identity"] == plain_report["image"]["identity"]
    assert plain_report["image"]["signature"] is None
    # A signer on the command line replaces the file's signing keys as a whole.
    result = setupkit(setupkit_native, "make", "--stub", win64_stub, "--identity", ini,
                      "--sign-command", "true {in} {out}", "-o", workdir / "c.exe", env=env)
    assert result.returncode == 1 and "the signer wrote nothing" in result.stderr.decode()
    ini.write_text("[identity]\nsign-timestamp = http://localhost/\n")
    result = setupkit(setupkit_native, "make", "--stub", win64_stub, "--identity", ini, "-o",
                      workdir / "d.exe")
    assert result.returncode == 2 and "go with --sign-pkcs12" in result.stderr.decode()
