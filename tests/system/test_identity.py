"""The installer's identity: `setupkit make` and `build` give an installer the vendor's
icon, version block and manifest elevation. Outside readers check the result (wrestool
and icotool of icoutils, pefile, the system's own calls under Wine through a probe), the
branded installer installs on both stubs and signs, and bad input leaves no output."""

import json
import re
import subprocess

import pefile
import pytest

from conftest import skip_unless_32bit_runs
from setupkit_testing.icons import bitmap_image, icon_file, png_image, vendor_icon
from setupkit_testing.installers import pack, read_report, write_installer_tree, write_product_tree
from setupkit_testing.packages import package_of
from setupkit_testing.paths import built, winpath
from setupkit_testing.signing import make_test_certificate, sign, verify

STRINGS = {
    "CompanyName": "Example Corp",
    "ProductName": "Example Browser \u00e9\u4e16",
    "FileDescription": "Example Browser Setup",
    "LegalCopyright": "\u00a9 2026 Example Corp",
}
OPTIONS = ["--version", "3.14.159.2", "--company", STRINGS["CompanyName"],
           "--product-name", STRINGS["ProductName"], "--description", STRINGS["FileDescription"],
           "--copyright", STRINGS["LegalCopyright"], "--elevation", "requireAdministrator"]
ICON_SIZES = [(16, 16), (32, 32), (256, 256)]
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def setupkit(setupkit_native, *args):
    return subprocess.run([str(setupkit_native), *map(str, args)], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=300)


@pytest.fixture(scope="session")
def icon(tmp_path_factory):
    path = tmp_path_factory.mktemp("icon") / "vendor.ico"
    path.write_bytes(vendor_icon())
    return path


@pytest.fixture(scope="session")
def blobs(tmp_path_factory):
    root = tmp_path_factory.mktemp("blobs")
    init, packet = root / "init.bin", root / "packet.bin"
    # Packages, since `setupkit make` embeds nothing its stub's reader refuses; each under
    # a page, as wrestool reads no installer with larger payloads (see the README).
    init.write_bytes(package_of([("ZuDarazov.exe", b"init" * 100)]))
    packet.write_bytes(package_of([("data\\", None), ("data\\x.bin", b"packet" * 100)]))
    return init, packet


@pytest.fixture(scope="session")
def branded(setupkit_native, stub, icon, blobs, tmp_path_factory):
    out = tmp_path_factory.mktemp("branded") / "example-setup.exe"
    result = setupkit(setupkit_native, "make", "--stub", stub, "--init", blobs[0], "--packet",
                      blobs[1], "--icon", icon, *OPTIONS, "-o", out)
    assert result.returncode == 0, result.stderr.decode()
    return out


def resources(pe):
    """(type, name) -> bytes of every resource."""
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                entry = language.data.struct
                found[(kind.id, name.id)] = pe.get_data(entry.OffsetToData, entry.Size)
    return found


def wrestool(*args):
    result = subprocess.run(["wrestool", *map(str, args)], capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout


class TestOutsideReaders:
    def test_wrestool_and_icotool_see_the_vendors_icon_and_version(self, branded, icon, workdir):
        listing = wrestool("-l", branded).decode()
        assert "--type=14 --name=1" in listing and "--type=16 --name=1" in listing
        group = workdir / "group.ico"
        wrestool("-x", "--type=14", "--name=1", "-o", group, branded)
        sizes = subprocess.run(["icotool", "-l", str(group)], capture_output=True, text=True,
                               check=True).stdout
        assert [(int(w), int(h)) for w, h in re.findall(r"--width=(\d+) --height=(\d+)", sizes)] \
            == ICON_SIZES
        # The images themselves, the PNG one included, are the icon file's bytes.
        extracted = subprocess.run(["icotool", "-x", "-o", str(workdir), str(group)],
                                   capture_output=True)
        assert extracted.returncode == 0, extracted.stderr
        png = [p for p in workdir.glob("group_*256x256*.png")]
        assert png and png[0].read_bytes() == png_image(256, 256)
        version = wrestool("-x", "--raw", "--type=16", branded)
        for value in STRINGS.values():
            assert value.encode("utf-16-le") in version

    def test_pefile_reads_versions_strings_manifest_and_checksum(self, branded, stub):
        pe = pefile.PE(str(branded))
        fixed = pe.VS_FIXEDFILEINFO[0]
        assert (fixed.FileVersionMS, fixed.FileVersionLS) == (0x0003000E, 0x009F0002)
        assert (fixed.ProductVersionMS, fixed.ProductVersionLS) == (0x0003000E, 0x009F0002)
        table = {k.decode(): v.decode("utf-8") for info in pe.FileInfo[0]
                 if info.Key == b"StringFileInfo" for t in info.StringTable
                 for k, v in t.entries.items()}
        assert table == {**STRINGS, "FileVersion": "3.14.159.2", "ProductVersion": "3.14.159.2",
                         "OriginalFilename": "example-setup.exe", "InternalName": "example-setup"}
        ours = resources(pe)
        theirs = resources(pefile.PE(str(stub)))
        # Every other manifest entry stays as the stub has it.
        assert ours[(RT_MANIFEST, 1)] == theirs[(RT_MANIFEST, 1)].replace(
            b'level="asInvoker"', b'level="requireAdministrator"')
        assert b'level="asInvoker"' in theirs[(RT_MANIFEST, 1)]
        assert pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum()

    def test_stub_sections_untouched_and_payload_follows(self, branded, stub, blobs):
        data, stub_data = branded.read_bytes(), stub.read_bytes()
        pe, original = pefile.PE(data=data, fast_load=True), pefile.PE(data=stub_data,
                                                                        fast_load=True)
        names = [s.Name.rstrip(b"\0") for s in pe.sections]
        stub_names = [s.Name.rstrip(b"\0") for s in original.sections]
        assert names == [b".rsrc0" if n == b".rsrc" else n for n in stub_names] + \
            [b".rsrc", b".init", b".packet"]
        for ours, theirs in zip(pe.sections, original.sections):
            assert data[ours.PointerToRawData:ours.PointerToRawData + ours.SizeOfRawData] == \
                stub_data[theirs.PointerToRawData:theirs.PointerToRawData + theirs.SizeOfRawData]
        resource = pe.OPTIONAL_HEADER.DATA_DIRECTORY[2]
        assert resource.VirtualAddress == pe.sections[len(stub_names)].VirtualAddress
        last = pe.sections[-1]
        assert pe.OPTIONAL_HEADER.SizeOfImage == last.VirtualAddress + last.Misc_VirtualSize
        assert data[last.PointerToRawData + 4:last.PointerToRawData + 4 + len(blobs[1].read_bytes())] \
            == blobs[1].read_bytes()

    def test_inspect_shows_the_identity(self, setupkit_native, branded):
        result = setupkit(setupkit_native, "inspect", "--json", branded)
        identity = json.loads(result.stdout)["image"]["identity"]
        assert identity["fileVersion"] == identity["productVersion"] == "3.14.159.2"
        assert identity["strings"]["ProductName"] == STRINGS["ProductName"]
        assert identity["elevation"] == "requireAdministrator"
        assert [(i["width"], i["height"]) for i in identity["icons"]] == ICON_SIZES
        text = setupkit(setupkit_native, "inspect", "--no-entries", branded).stdout.decode()
        assert "elevation: requireAdministrator" in text
        assert "icon: 16x16 32-bit, 32x32 32-bit, 256x256 32-bit" in text

    def test_the_system_reads_version_and_icon(self, wine, branded):
        probe = built("win64", "tests", "fixtures", "identityprobe.exe")
        result = wine.run(probe, winpath(branded), cwd=branded.parent)
        assert result.returncode == 0, result.stderr
        seen = dict(line.split("=", 1) for line in result.stdout.decode("utf-8").splitlines()
                    if "=" in line)
        assert seen["fileVersion"] == seen["productVersion"] == "3.14.159.2"
        for key, value in STRINGS.items():
            assert seen[key] == value, key
        assert seen["OriginalFilename"] == "example-setup.exe"
        assert seen["iconCount"] == "1"
        assert seen["extracted"].startswith("2 ")
        for size in (16, 32, 256):
            assert seen[f"icon{size}"] == f"{size}x{size}"


def test_without_identity_options_make_writes_what_it_always_wrote(setupkit_native, stub, blobs,
                                                                     workdir):
    plain, stub_style = workdir / "plain.exe", workdir / "stub-style.exe"
    assert setupkit(setupkit_native, "make", "--stub", stub, "--init", blobs[0], "-o",
                    plain).returncode == 0
    assert setupkit(setupkit_native, "make", f"-in:{stub}", f"-out:{stub_style}",
                    f"-.init:{blobs[0]}").returncode == 0
    assert plain.read_bytes() == stub_style.read_bytes()
    assert pefile.PE(str(plain), fast_load=True).OPTIONAL_HEADER.CheckSum == \
        pefile.PE(str(stub), fast_load=True).OPTIONAL_HEADER.CheckSum


def test_identity_file_gives_the_same_installer_and_options_win(setupkit_native, stub, icon,
                                                                blobs, workdir):
    (workdir / "art").mkdir()
    (workdir / "art" / "app.ico").write_bytes(icon.read_bytes())
    ini = workdir / "art" / "identity.ini"
    ini.write_text("\ufeff; written by the release job\n[identity]\nicon = app.ico\n"
                   "version = 3.14.159.2\n"
                   f"company = {STRINGS['CompanyName']}\n"
                   f"product-name = \"{STRINGS['ProductName']}\"\n"
                   f"description = {STRINGS['FileDescription']}\n"
                   f"copyright = {STRINGS['LegalCopyright']}\n"
                   "elevation = highestAvailable\n", encoding="utf-8")
    from_options, from_file = workdir / "a" / "setup.exe", workdir / "b" / "setup.exe"
    from_options.parent.mkdir()
    from_file.parent.mkdir()
    options = [o if o != "requireAdministrator" else "highestAvailable" for o in OPTIONS]
    assert setupkit(setupkit_native, "make", "--stub", stub, "--init", blobs[0], "--icon", icon,
                    *options, "-o", from_options).returncode == 0
    result = setupkit(setupkit_native, "make", "--stub", stub, "--init", blobs[0], "--identity",
                      ini, "-o", from_file)
    assert result.returncode == 0, result.stderr.decode()
    assert from_file.read_bytes() == from_options.read_bytes()
    overridden = workdir / "c.exe"
    assert setupkit(setupkit_native, "make", "--stub", stub, "--identity", ini, "--elevation",
                    "asInvoker", "--original-filename", "vendor.exe", "-o",
                    overridden).returncode == 0
    identity = json.loads(setupkit(setupkit_native, "inspect", "--json", overridden).stdout)
    identity = identity["image"]["identity"]
    assert identity["elevation"] == "asInvoker"
    assert identity["strings"]["OriginalFilename"] == "vendor.exe"
    assert identity["strings"]["CompanyName"] == STRINGS["CompanyName"]


def no_resources_stub(stub, folder):
    pe = pefile.PE(str(stub), fast_load=True)
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[2].VirtualAddress = 0
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[2].Size = 0
    path = folder / "bare-stub.exe"
    pe.write(str(path))
    return path


BAD_INPUTS = [
    # (files to write, options, exit code, message)
    ({"a.ico": b"not an icon at all"}, ["--icon", "a.ico"], 1, "not an icon file"),
    ({"a.ico": icon_file([])}, ["--icon", "a.ico"], 1, "holds no image"),
    ({"a.ico": icon_file([(16, 16, bitmap_image(16, 16))])[:-8]}, ["--icon", "a.ico"], 1,
     "lies outside the file"),
    ({"a.ico": icon_file([(16, 16, b"\0" * 64)])}, ["--icon", "a.ico"], 1,
     "neither PNG nor a bitmap"),
    ({}, ["--icon", "missing.ico"], 1, "missing.ico: no such file"),
    ({}, ["--version", "1.2"], 2, "expected X.Y.Z or X.Y.Z.W"),
    ({}, ["--version", "1.2.3.4.5"], 2, "expected X.Y.Z or X.Y.Z.W"),
    ({}, ["--version", "1.2.65536"], 2, "expected X.Y.Z or X.Y.Z.W"),
    ({}, ["--version", "1.-2.3"], 2, "expected X.Y.Z or X.Y.Z.W"),
    ({}, ["--elevation", "administrator"], 2, "expected asInvoker"),
    ({}, ["--company", ""], 2, "--company is empty"),
    ({}, ["--company", "x" * 40000], 1, "too long for the version block"),
    ({"id.ini": b"[identity]\ncolour = red\n"}, ["--identity", "id.ini"], 1,
     'line 2: unknown key "colour"'),
    ({"id.ini": b"[brand]\n"}, ["--identity", "id.ini"], 1, "only an [identity] section"),
    ({"id.ini": b"version\n"}, ["--identity", "id.ini"], 1, "line 1: expected KEY = VALUE"),
    ({"id.ini": b"version = 1\n"}, ["--identity", "id.ini"], 2, "expected X.Y.Z or X.Y.Z.W"),
    ({"bare": b""}, ["--version", "1.2.3"], 1, "has no resource section"),
    # Texts: a NUL would cut the value where the system reads it, other controls show as
    # boxes or break lines; from the file and from the options alike.
    ({"id.ini": b"company = Ex\0ample\n"}, ["--identity", "id.ini"], 1,
     'line 1: "company" holds the control character U+0000'),
    ({"id.ini": b"version = 1.2.3\ndescription = a\tb\n"}, ["--identity", "id.ini"], 1,
     'line 2: "description" holds the control character U+0009'),
    ({}, ["--company", "Ex\x07ample"], 2, "--company holds the control character U+0007"),
    ({}, ["--description", "next\u0085line"], 2, "--description holds the control character U+0085"),
    # An identity file that sets nothing would give the stub's identity unnoticed.
    ({"id.ini": b""}, ["--identity", "id.ini"], 1, "sets nothing"),
    ({"id.ini": b"# release identity\n[identity]\n"}, ["--identity", "id.ini"], 1,
     "sets nothing"),
    # Icons that would give resources beyond what inspect and the tool read back.
    ({"a.ico": icon_file([(1, 1, bitmap_image(1, 1))] * 65535)}, ["--icon", "a.ico"], 1,
     "The resource tree is too large"),
    ({"a.ico": icon_file([(0, 0, bitmap_image(256, 256))] * 78)}, ["--icon", "a.ico"], 1,
     "The resources would be larger than 16 MiB"),
]


@pytest.mark.parametrize("command", ["make", "build"])
@pytest.mark.parametrize("files,options,code,message", BAD_INPUTS,
                         ids=[row[3][:24] for row in BAD_INPUTS])
def test_bad_identity_input_is_refused_without_output(setupkit_native, win64_stub, workdir,
                                                      blobs, command, files, options, code,
                                                      message):
    stub = win64_stub
    for name, data in files.items():
        if name == "bare":
            stub = no_resources_stub(win64_stub, workdir)
        else:
            (workdir / name).write_bytes(data)
    out = workdir / "out" / "setup.exe"
    out.parent.mkdir()
    options = [str(workdir / o) if o.endswith((".ico", ".ini")) else o for o in options]
    if command == "make":
        args = ["make", "--stub", stub, "--init", blobs[0], *options, "-o", out]
    else:
        (workdir / "tree").mkdir()
        (workdir / "tree" / "f.txt").write_text("x")
        args = ["build", "--stub", stub, "--installer-side", workdir / "tree", "--product",
                workdir / "tree", *options, "-o", out, "--quiet"]
    result = setupkit(setupkit_native, *args)
    assert result.returncode == code, result.stderr.decode()
    assert message in result.stderr.decode()
    assert list(out.parent.iterdir()) == []


def test_inspect_calls_an_unreadable_identity_unsound(setupkit_native, branded, workdir):
    """Earlier tools wrote such trees; the system's readers fail on them as inspect does."""
    broken = workdir / "broken.exe"
    pe = pefile.PE(str(branded), fast_load=True)
    root = pe.get_offset_from_rva(pe.OPTIONAL_HEADER.DATA_DIRECTORY[2].VirtualAddress)
    data = bytearray(branded.read_bytes())
    data[root + 16:root + 20] = (0x10003).to_bytes(4, "little")  # a type number beyond 16 bits
    broken.write_bytes(bytes(data))
    result = setupkit(setupkit_native, "inspect", broken)
    assert result.returncode == 1
    assert b"identity: not readable: A resource number is out of range" in result.stderr
    assert b"result: sound" not in result.stdout
    report = json.loads(setupkit(setupkit_native, "inspect", "--json", broken).stdout)
    assert not report["sound"] and "not readable" in report["fault"]


def test_identity_file_and_icon_may_be_links(setupkit_native, stub, icon, blobs, workdir):
    """Release folders keep these files as links: they are followed (the icon named
    relative to the folder of the identity file as given)."""
    release = workdir / "release"
    release.mkdir()
    (release / "vendor.ico").write_bytes(icon.read_bytes())
    (release / "identity.ini").write_text("icon = vendor.ico\ncompany = Linked Corp\n")
    for name in ("identity.ini", "vendor.ico"):
        (workdir / name).symlink_to(release / name)
    for options in (["--identity", workdir / "identity.ini"], ["--icon", workdir / "vendor.ico"]):
        out = workdir / "setup.exe"
        result = setupkit(setupkit_native, "make", "--stub", stub, "--init", blobs[0],
                          *options, "-o", out)
        assert result.returncode == 0, result.stderr.decode()
        identity = json.loads(setupkit(setupkit_native, "inspect", "--json", out).stdout)
        identity = identity["image"]["identity"]
        assert [(i["width"], i["height"]) for i in identity["icons"]] == ICON_SIZES
        assert identity["strings"]["CompanyName"] == (
            "Linked Corp" if options[0] == "--identity" else "SetupKit")
        out.unlink()


def test_a_branded_stub_branded_again_keeps_one_readable_identity(setupkit_native, stub, icon,
                                                                   blobs, workdir):
    """A vendor brands a stub once (no payload) and makes installers from it with more
    branding: the installer carries the newest values and the earlier ones where no new
    one was given, in one tree that inspect and pefile read; branding again adds no
    section."""
    branded_stub = workdir / "branded-stub.exe"
    assert setupkit(setupkit_native, "make", "--stub", stub, "--company", "First Corp",
                    "--description", "First", "-o", branded_stub).returncode == 0
    out = workdir / "setup.exe"
    for attempt in range(2):  # a third branding too
        result = setupkit(setupkit_native, "make", "--stub", branded_stub if attempt == 0 else out,
                          "--icon", icon, "--company", f"Second Corp {attempt}", "-o",
                          workdir / "next.exe")
        assert result.returncode == 0, result.stderr.decode()
        (workdir / "next.exe").replace(out)
    result = setupkit(setupkit_native, "make", "--stub", out, "--init", blobs[0], "--packet",
                      blobs[1], "--version", "2.0.0", "-o", workdir / "final.exe")
    assert result.returncode == 0, result.stderr.decode()
    report = json.loads(setupkit(setupkit_native, "inspect", "--json", workdir / "final.exe").stdout)
    assert report["sound"], report["fault"]
    identity = report["image"]["identity"]
    assert identity["strings"]["CompanyName"] == "Second Corp 1"
    assert identity["strings"]["FileDescription"] == "First"
    assert identity["fileVersion"] == "2.0.0.0"
    assert [(i["width"], i["height"]) for i in identity["icons"]] == ICON_SIZES
    pe = pefile.PE(str(workdir / "final.exe"))
    names = [s.Name.rstrip(b"\0") for s in pe.sections]
    assert names.count(b".rsrc") == 1 and names.count(b".rsrc0") == 1, names
    assert {(kind, name) for kind, name in resources(pe) if kind == RT_ICON} == {
        (RT_ICON, n) for n in range(1, len(ICON_SIZES) + 1)}


@pytest.fixture(scope="session")
def product(tmp_path_factory):
    return write_product_tree(tmp_path_factory.mktemp("product") / "tree", files=6, size=4096)


def test_branded_installer_installs_end_to_end(setupkit_native, wine, stub, product, icon,
                                               workdir):
    skip_unless_32bit_runs(stub)
    report = workdir / "report.txt"
    tree = write_installer_tree(workdir / "init-tree", report=report, wait_mutex_ms=60000)
    setup = workdir / "example-setup.exe"
    result = setupkit(setupkit_native, "build", "--stub", stub, "--installer-side", tree,
                      "--product", product, "--icon", icon, *OPTIONS, "-o", setup, "--quiet")
    assert result.returncode == 0, result.stderr.decode()
    out = workdir / "base"
    assert wine.run(setup, f"-out:{winpath(out)}", cwd=workdir).returncode == 0
    record = read_report(report)
    assert record["mutex_seen"] == "1"
    assert int(record["product_files"]) > 0
    assert record["product_incomplete"] == "0"
    assert not out.exists()


def test_branded_installer_signs_and_verifies(setupkit_native, win64_stub, icon, blobs, workdir):
    key, cert = make_test_certificate(workdir)
    setup = workdir / "setup.exe"
    assert setupkit(setupkit_native, "make", "--stub", win64_stub, "--init", blobs[0], "--packet",
                    blobs[1], "--icon", icon, *OPTIONS, "-o", setup).returncode == 0
    signed = workdir / "signed-setup.exe"
    sign(key, cert, setup, signed)
    verified, output = verify(cert, signed)
    assert verified, output
    assert pefile.PE(str(signed), fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[4].Size > 0
