"""Make mode end to end: each stub under Wine builds installers from itself and from the
stub of the other architecture; `setupkit make` natively writes the same bytes; failures
write nothing; a stub that cannot be loaded shows its message box; signed stubs give
signable installers."""

import os
import re
import shutil
import struct
import subprocess

import pefile
import pytest

from setupkit_testing.packages import package_of
from setupkit_testing.pe import patch_section
from setupkit_testing.paths import winpath
from setupkit_testing.signing import make_test_certificate, sign as sign_file, verify

DIRECTORIES_CLEARED = (4, 10, 11, 12)


@pytest.fixture
def blobs(workdir):
    init = workdir / "init.bin"
    packet = workdir / "packet.bin"
    # Packages, since `setupkit make` embeds nothing its stub's reader refuses; random
    # content gives the installer side a size of no particular alignment.
    init.write_bytes(package_of([("ZuDarazov.exe", os.urandom(0x2345))]))
    packet.write_bytes(package_of([("data\\", None),
                                   ("data\\x.bin", bytes(range(256)) * 300 + b"tail")]))
    return init, packet


def run_native_make(setupkit, *args):
    return subprocess.run([str(setupkit), "make", *args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)


def payload(pe, data, index):
    """The size word and the blob bytes of section `index` of a written installer."""
    section = pe.sections[index]
    start = section.PointerToRawData
    size, = struct.unpack_from("<I", data, start)
    return size, data[start + 4:start + 4 + size], data[start + 4 + size:start + section.SizeOfRawData]


def check_installer(path, stub_path, blobs_in_order):
    data = path.read_bytes()
    pe = pefile.PE(data=data, fast_load=True)
    stub = pefile.PE(str(stub_path), fast_load=True)
    names = [s.Name.rstrip(b"\0") for s in pe.sections]
    stub_names = [s.Name.rstrip(b"\0") for s in stub.sections]
    assert names == stub_names + [name for name, _ in blobs_in_order]
    assert pe.OPTIONAL_HEADER.Magic == stub.OPTIONAL_HEADER.Magic
    for index, (name, blob) in enumerate(blobs_in_order, start=len(stub_names)):
        size, body, padding = payload(pe, data, index)
        assert size == len(blob), name
        assert body == blob, name
        assert not any(padding), name
        assert pe.sections[index].SizeOfRawData == (len(blob) + 4 + 0x1FF) // 0x200 * 0x200
    # The stub's own sections keep their raw data.
    stub_data = stub_path.read_bytes()
    for ours, theirs in zip(pe.sections, stub.sections):
        assert data[ours.PointerToRawData:ours.PointerToRawData + theirs.SizeOfRawData] == \
            stub_data[theirs.PointerToRawData:theirs.PointerToRawData + theirs.SizeOfRawData]
    for index in DIRECTORIES_CLEARED:
        entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[index]
        assert (entry.VirtualAddress, entry.Size) == (0, 0), index
    last = pe.sections[-1]
    assert len(data) == last.PointerToRawData + last.SizeOfRawData
    assert pe.OPTIONAL_HEADER.SizeOfImage == last.VirtualAddress + last.Misc_VirtualSize
    return data


@pytest.mark.parametrize("source", ["other stub", "itself"])
@pytest.mark.parametrize("options", [
    ["-m", "-out:{out}", "-.init:{init}", "-.packet:{packet}"],
    ["-.PACKET:{packet}", "-OUT:{out}", "-M", "-.Init:{init}"],
], ids=["table order", "reverse order, mixed case"])
def test_builds_installer_like_setupkit_make(wine, stub, other_stub, setupkit_native,
                                             workdir, blobs, source, options):
    """A PE32 stub writes PE32+ installers and the reverse: check_installer compares the
    optional header's kind with the source's."""
    init, packet = blobs
    out = workdir / "setup.exe"
    args = [o.format(out=winpath(out), init=winpath(init), packet=winpath(packet)) for o in options]
    source_stub = other_stub if source == "other stub" else stub
    if source == "other stub":
        args.append(f"-in:{winpath(other_stub)}")
    result = wine.run(stub, *args, cwd=workdir)
    assert result.returncode == 0, result.stdout
    data = check_installer(out, source_stub, [(b".init", init.read_bytes()),
                                              (b".packet", packet.read_bytes())])

    native = workdir / "native.exe"
    made = run_native_make(setupkit_native, f"-in:{source_stub}", f"-out:{native}",
                           f"-.packet:{packet}", f"-.init:{init}")
    assert made.returncode == 0, made.stderr
    assert native.read_bytes() == data

    # Written once more, an installer is already aligned: the same bytes come out.
    again = workdir / "again.exe"
    assert run_native_make(setupkit_native, f"-in:{native}", f"-out:{again}").returncode == 0
    assert again.read_bytes() == data


def test_empty_blob_gives_size_word_zero(wine, stub, workdir):
    empty = workdir / "empty.bin"
    empty.write_bytes(b"")
    out = workdir / "setup.exe"
    result = wine.run(stub, "-m", f"-out:{winpath(out)}", f"-.init:{winpath(empty)}",
                      cwd=workdir)
    assert result.returncode == 0
    check_installer(out, stub, [(b".init", b"")])


def test_missing_packet_after_good_init_writes_nothing(wine, stub, workdir, blobs):
    init, _ = blobs
    out = workdir / "setup.exe"
    result = wine.run(stub, "-m", f"-out:{winpath(out)}", f"-.init:{winpath(init)}",
                      f"-.packet:{winpath(workdir / 'missing.bin')}", cwd=workdir)
    assert result.returncode == 1
    assert b"failed with error 2: " in result.stdout
    assert not out.exists()


@pytest.mark.parametrize("target", ["the stub itself", "a folder that does not exist"])
def test_output_that_cannot_be_written_is_reported_on_standard_output(wine, stub, workdir, blobs,
                                                                     target):
    init, _ = blobs
    source = workdir / "stub.exe"
    shutil.copy(stub, source)
    before = source.read_bytes()
    out = source if target == "the stub itself" else workdir / "missing" / "setup.exe"
    result = wine.run(source, "-m", f"-in:{winpath(source)}", f"-out:{winpath(out)}",
                      f"-.init:{winpath(init)}", cwd=workdir)
    assert result.returncode == 1
    assert re.search(rb'^.*"' + re.escape(winpath(out).encode()) + rb'" failed with error \d+: ',
                     result.stdout, re.M), result.stdout
    assert source.read_bytes() == before
    assert not (workdir / "missing").exists()


def test_unloadable_stub_shows_file_access_error(stub, message_boxes, workdir, blobs):
    not_a_stub, _ = blobs
    out = workdir / "setup.exe"
    process = message_boxes.start(stub, "-m", f"-in:{winpath(not_a_stub)}",
                                  f"-out:{winpath(out)}", cwd=workdir)
    message_boxes.expect(process, "ERROR", "File access error :(")
    assert process.returncode == 1
    assert not out.exists()


def test_setupkit_make_refuses_usage_errors(setupkit_native, workdir, blobs):
    init, _ = blobs
    assert run_native_make(setupkit_native, f"-.init:{init}").returncode == 2  # no -in, -out
    assert run_native_make(setupkit_native, f"-in:{init}", f"-out:{workdir / 'x'}",
                           "-.inti:x").returncode == 2
    assert list(workdir.glob("x")) == []


def test_signed_stub_gives_installer_that_signs_and_verifies(wine, stub, workdir, blobs):
    key, cert = make_test_certificate(workdir)

    def sign(source, target):
        sign_file(key, cert, source, target)

    signed_stub = workdir / "signed-stub.exe"
    sign(stub, signed_stub)
    assert pefile.PE(str(signed_stub), fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[4].Size > 0

    init, packet = blobs
    installer = workdir / "setup.exe"
    result = wine.run(stub, "-m", f"-in:{winpath(signed_stub)}", f"-out:{winpath(installer)}",
                      f"-.init:{winpath(init)}", f"-.packet:{winpath(packet)}", cwd=workdir)
    assert result.returncode == 0
    check_installer(installer, stub, [(b".init", init.read_bytes()),
                                            (b".packet", packet.read_bytes())])

    signed_installer = workdir / "signed-setup.exe"
    sign(installer, signed_installer)
    verified, output = verify(cert, signed_installer)
    assert verified, output


# ---------------------------------------------------------------------------------------
# Stubs whose section table is not in file and address order

ROW_SIZE = 40  # one section header


def section_table(data):
    """The section table's file offset and its rows in table order, each (name,
    VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData): pefile lists the
    sections sorted by address instead."""
    pe_offset, = struct.unpack_from("<I", data, 0x3C)
    count, = struct.unpack_from("<H", data, pe_offset + 6)
    optional_size, = struct.unpack_from("<H", data, pe_offset + 20)
    table = pe_offset + 24 + optional_size
    rows = [struct.unpack_from("<8s4I", data, table + i * ROW_SIZE) for i in range(count)]
    return table, [(name.rstrip(b"\0"), *fields) for name, *fields in rows]


def set_row(data, table, index, virtual_size, virtual_address, raw_size, raw_pointer):
    struct.pack_into("<4I", data, table + index * ROW_SIZE + 8, virtual_size, virtual_address,
                     raw_size, raw_pointer)


def swap_last_rows(data):
    """The last two rows change places: the last listed section lies before the one
    above it, in the file and in memory."""
    table, rows = section_table(data)
    first = table + (len(rows) - 2) * ROW_SIZE
    second = first + ROW_SIZE
    data[first:second + ROW_SIZE] = data[second:second + ROW_SIZE] + data[first:second]


def move_first_raw_data_to_the_end(data):
    """The first section's bytes move behind everything else in the file."""
    table, rows = section_table(data)
    _, virtual_size, virtual_address, raw_size, raw_pointer = rows[0]
    body = bytes(data[raw_pointer:raw_pointer + raw_size])
    alignment = pefile.PE(data=bytes(data), fast_load=True).OPTIONAL_HEADER.FileAlignment
    data.extend(b"\0" * (-len(data) % alignment))
    set_row(data, table, 0, virtual_size, virtual_address, raw_size, len(data))
    data.extend(body)


def drop_last_raw_data(data):
    """The last section keeps no bytes in the file (like uninitialised data) and reaches
    far past its old end in memory."""
    table, rows = section_table(data)
    _, virtual_size, virtual_address, _, _ = rows[-1]
    set_row(data, table, len(rows) - 1, virtual_size + 0x40000, virtual_address, 0, 0)


REORDERED_STUBS = [
    ("last two rows swapped", swap_last_rows),
    ("first section's data at the end of the file", move_first_raw_data_to_the_end),
    ("last section without raw data", drop_last_raw_data),
]


def check_payload_behind_everything(path, source_path, blobs_in_order):
    """The written image parses, and each payload section lies behind the raw and the
    virtual end of every section listed before it, whatever the source's table order."""
    data = path.read_bytes()
    pe = pefile.PE(data=data, fast_load=True)
    source_data = source_path.read_bytes()
    _, source_rows = section_table(source_data)
    _, rows = section_table(data)
    own = len(source_rows)
    assert [row[0] for row in rows] == \
        [row[0] for row in source_rows] + [name for name, _ in blobs_in_order]
    for index, (name, blob) in enumerate(blobs_in_order, start=own):
        _, _, virtual_address, raw_size, raw_pointer = rows[index]
        for other, virtual_size_o, virtual_address_o, raw_size_o, raw_pointer_o in rows[:index]:
            if raw_size_o:
                assert raw_pointer >= raw_pointer_o + raw_size_o, (name, other)
            # The loader maps the virtual size (the raw size where it is 0).
            assert virtual_address >= virtual_address_o + (virtual_size_o or raw_size_o), \
                (name, other)
        assert raw_pointer % pe.OPTIONAL_HEADER.FileAlignment == 0
        assert virtual_address % pe.OPTIONAL_HEADER.SectionAlignment == 0
        assert raw_pointer + raw_size <= len(data)
        size, = struct.unpack_from("<I", data, raw_pointer)
        assert (size, data[raw_pointer + 4:raw_pointer + 4 + size]) == (len(blob), blob), name
    assert pe.OPTIONAL_HEADER.SizeOfImage >= max(row[2] + (row[1] or row[3]) for row in rows)
    # The stub's own sections keep their bytes where they had any.
    for ours, theirs in zip(rows, source_rows):
        assert data[ours[4]:ours[4] + theirs[3]] == source_data[theirs[4]:theirs[4] + theirs[3]]


@pytest.mark.parametrize("label,reorder", REORDERED_STUBS, ids=[c[0] for c in REORDERED_STUBS])
def test_reordered_stub_gives_payload_behind_every_section(wine, stub, setupkit_native, workdir,
                                                            blobs, label, reorder):
    data = bytearray(stub.read_bytes())
    reorder(data)
    source = workdir / "reordered-stub.exe"
    source.write_bytes(bytes(data))
    init, packet = blobs
    out = workdir / "setup.exe"
    result = wine.run(stub, "-m", f"-in:{winpath(source)}", f"-out:{winpath(out)}",
                      f"-.init:{winpath(init)}", f"-.packet:{winpath(packet)}", cwd=workdir)
    # Either a sound installer, or the refusal and no file: never a broken image.
    assert result.returncode in (0, 1), result.stdout
    if result.returncode == 1:
        assert not out.exists()
        pytest.fail(f"make mode refused a stub with room for two sections: {result.stdout!r}")
    check_payload_behind_everything(out, source, [(b".init", init.read_bytes()),
                                                  (b".packet", packet.read_bytes())])
    native = workdir / "native.exe"
    made = run_native_make(setupkit_native, f"-in:{source}", f"-out:{native}",
                           f"-.init:{init}", f"-.packet:{packet}")
    assert made.returncode == 0, made.stderr
    assert native.read_bytes() == out.read_bytes()


def test_an_installer_is_refused_as_a_stub(wine, stub, setupkit_native, message_boxes, workdir,
                                           blobs):
    """Made from an installer, the output would carry the old payload sections first, and
    the stub takes the first of a name: it would install the old product. Make mode and
    both forms of `setupkit make` refuse such a stub (an installer without packages, or a
    branded one, too) and write nothing."""
    init, packet = blobs
    empty = workdir / "empty.bin"
    empty.write_bytes(b"")
    installers = {"full": workdir / "full.exe", "empty": workdir / "empty.exe"}
    assert run_native_make(setupkit_native, "--stub", stub, "--init", init, "--packet", packet,
                           "--company", "Example Corp", "-o", installers["full"]).returncode == 0
    assert run_native_make(setupkit_native, "--stub", stub, "--init", empty, "-o",
                           installers["empty"], "--quiet").returncode == 0
    out = workdir / "again.exe"
    process = message_boxes.start(stub, "-m", f"-in:{winpath(installers['full'])}",
                                  f"-out:{winpath(out)}", f"-.init:{winpath(init)}", cwd=workdir)
    message_boxes.expect(process, "ERROR", "File already was protected!")
    assert process.returncode == 1
    for made in installers.values():
        for args in (["--stub", made, "--init", init, "-o", out],
                     ["--stub", made, "--packet", packet, "--company", "Other Corp", "-o", out],
                     [f"-in:{made}", f"-out:{out}", f"-.init:{init}"]):
            result = run_native_make(setupkit_native, *args)
            assert result.returncode == 1, args
            assert b"is an installer already" in result.stderr, result.stderr
    assert not out.exists()


def test_inspect_calls_an_installer_made_from_an_installer_unsound(setupkit_native, stub, workdir,
                                                                   blobs):
    """Such installers exist (earlier tools made them): two sections of each payload name,
    of which the stub reads the first."""
    init, packet = blobs
    first, again = workdir / "first.exe", workdir / "again.exe"
    assert run_native_make(setupkit_native, "--stub", stub, "--init", init, "--packet", packet,
                           "-o", first).returncode == 0
    for name, hidden in ((".init", ".old1"), (".packet", ".old2")):
        patch_section(first, name, hidden)
    assert run_native_make(setupkit_native, "--stub", first, "--init", init, "--packet", packet,
                           "-o", again).returncode == 0
    for name, hidden in ((".init", ".old1"), (".packet", ".old2")):
        patch_section(again, hidden, name)
    result = subprocess.run([str(setupkit_native), "inspect", str(again)],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert result.returncode == 1
    assert b"the section .init is there 2 times (made from an installer)" in result.stderr
    assert b"result: sound" not in result.stdout


@pytest.mark.parametrize("named", ["directly", "through a link"])
@pytest.mark.parametrize("which", ["stub", "init", "packet"])
def test_setupkit_make_refuses_an_output_that_is_an_input(setupkit_native, stub, workdir, blobs,
                                                          which, named):
    """Written, the installer would replace its input; the stub's make mode refuses the
    same (error 32, as it holds its inputs open)."""
    inputs = {"stub": workdir / "stub.exe", "init": blobs[0], "packet": blobs[1]}
    shutil.copy(stub, inputs["stub"])
    before = {name: path.read_bytes() for name, path in inputs.items()}
    out = inputs[which]
    if named == "through a link":
        out = workdir / "link.exe"
        out.symlink_to(inputs[which])
    for args in (["--stub", inputs["stub"], "--init", inputs["init"], "--packet",
                  inputs["packet"], "-o", out],
                 [f"-in:{inputs['stub']}", f"-out:{out}", f"-.init:{inputs['init']}",
                  f"-.packet:{inputs['packet']}"]):
        result = run_native_make(setupkit_native, *args)
        assert result.returncode == 1, result.stderr
        assert b"is the input" in result.stderr, result.stderr
    assert {name: path.read_bytes() for name, path in inputs.items()} == before


def test_setupkit_build_refuses_an_output_that_is_a_file_of_its_folders(setupkit_native,
                                                                        win64_stub, workdir):
    side, product = workdir / "side", workdir / "product"
    for folder in (side, product):
        (folder / "sub").mkdir(parents=True)
    (side / "ZuDarazov.exe").write_bytes(b"MZ setup program")
    (product / "sub" / "app.exe").write_bytes(b"MZ product")
    for out in (side / "ZuDarazov.exe", product / "sub" / "app.exe"):
        before = out.read_bytes()
        result = subprocess.run([str(setupkit_native), "build", "--stub", str(win64_stub),
                                 "--installer-side", str(side), "--product", str(product),
                                 "-o", str(out), "--quiet"],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        assert result.returncode == 1, result.stderr
        assert b"is the input" in result.stderr, result.stderr
        assert out.read_bytes() == before
