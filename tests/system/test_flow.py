"""Unpack mode and install mode of each stub under Wine, on installers made by its own
make mode from the sample installer program and a sample product tree."""

import re
import shutil
import struct
from pathlib import Path

import pytest

from setupkit_testing.installers import (make_installer, pack, read_report, write_installer_tree,
                                         write_product_tree)
from setupkit_testing.paths import winpath
from setupkit_testing.pe import patch_section, section_names
from setupkit_testing.trees import tree_digest


@pytest.fixture(scope="session")
def product(tmp_path_factory):
    root = tmp_path_factory.mktemp("product")
    tree = write_product_tree(root / "tree")
    return tree, pack(tree, root / "product.pkg")


@pytest.fixture(scope="session")
def plain_init(tmp_path_factory):
    root = tmp_path_factory.mktemp("init")
    tree = write_installer_tree(root / "tree", wait_mutex_ms=0)
    return tree, pack(tree, root / "init.pkg")


@pytest.fixture(scope="session")
def full_installer(wine, stub, product, plain_init, tmp_path_factory):
    out = tmp_path_factory.mktemp("full") / "setup.exe"
    return make_installer(wine, stub, out, init=plain_init[1], packet=product[1])


class TestUnpackMode:
    def test_default_base_folder_is_beside_the_running_executable(
            self, wine, full_installer, product, plain_init, workdir):
        setup = workdir / "a" / "setup.exe"
        setup.parent.mkdir()
        shutil.copy(full_installer, setup)
        result = wine.run(setup, "-u", cwd=workdir)
        assert result.returncode == 0
        assert tree_digest(setup.parent / "install_data") == tree_digest(plain_init[0])
        assert tree_digest(setup.parent / "cv3_data") == tree_digest(product[0])

    def test_in_names_another_executable_but_extracts_beside_the_running_one(
            self, wine, stub, full_installer, product, workdir):
        runner = workdir / "b" / "runner.exe"
        runner.parent.mkdir()
        shutil.copy(stub, runner)
        result = wine.run(runner, "-u", f"-in:{winpath(full_installer)}", cwd=workdir)
        assert result.returncode == 0
        assert tree_digest(runner.parent / "cv3_data") == tree_digest(product[0])
        assert not (Path(full_installer).parent / "cv3_data").exists()

    @pytest.mark.parametrize("options,base", [
        (["-out:{out}"], "out"),
        (["-out:{out}", "-st"], "out"),
        (["-OUT:{out}", "/ST"], "out"),
        (["-out"], "cwd"),  # empty value: relative to the current folder
    ])
    def test_base_folder_options(self, wine, full_installer, product, plain_init, workdir,
                                 options, base):
        out = workdir / "unpacked"
        cwd = workdir / "cwd"
        cwd.mkdir()
        args = [o.format(out=winpath(out)) for o in options]
        result = wine.run(full_installer, "-u", *args, cwd=cwd)
        assert result.returncode == 0
        target = out if base == "out" else cwd
        assert tree_digest(target / "install_data") == tree_digest(plain_init[0])
        assert tree_digest(target / "cv3_data") == tree_digest(product[0])

    @pytest.mark.parametrize("variant,expect_init,expect_packet", [
        ("no payload", None, None),
        ("packet only", None, "product"),
        ("init renamed .INIT", None, "product"),
        ("init renamed .init2", None, "product"),
        ("init size word 0", None, "product"),
        ("two init sections", "first", "product"),
    ])
    def test_which_sections_are_payload(self, wine, stub, product, plain_init, workdir,
                                        tmp_path, variant, expect_init, expect_packet):
        setup = workdir / "setup.exe"
        if variant == "no payload":
            shutil.copy(stub, setup)
        elif variant == "packet only":
            make_installer(wine, stub, setup, packet=product[1])
        elif variant == "two init sections":
            other = write_installer_tree(tmp_path / "other", wait_mutex_ms=1)
            first = make_installer(wine, stub, workdir / "first.exe", init=plain_init[1],
                                   packet=product[1])
            # Make mode refuses an installer as its stub, so its payload sections are
            # hidden for the second make and named again afterwards, as earlier tools left
            # such installers.
            for name, hidden in ((".init", ".old1"), (".packet", ".old2")):
                patch_section(first, name, new_name=hidden)
            make_installer(wine, first, setup, init=pack(other, tmp_path / "other.pkg"))
            for name, hidden in ((".init", ".old1"), (".packet", ".old2")):
                patch_section(setup, hidden, new_name=name)
            assert section_names(setup).count(".init") == 2
        else:
            make_installer(wine, stub, setup, init=plain_init[1], packet=product[1])
            if variant.startswith("init renamed"):
                patch_section(setup, ".init", new_name=variant.split()[-1])
            else:
                patch_section(setup, ".init", size_word=0)
        out = workdir / "out"
        result = wine.run(setup, "-u", f"-out:{winpath(out)}", cwd=workdir)
        assert result.returncode == 0
        init_dir, packet_dir = out / "install_data", out / "cv3_data"
        if expect_init is None:
            assert not init_dir.exists()
        else:
            assert tree_digest(init_dir) == tree_digest(plain_init[0])
        if expect_packet is None:
            assert not packet_dir.exists()
        else:
            assert tree_digest(packet_dir) == tree_digest(product[0])

    def test_existing_files_are_replaced_and_others_stay(self, wine, full_installer, product,
                                                         workdir):
        out = workdir / "out"
        stale = out / "cv3_data" / "manifest.txt"
        stale.parent.mkdir(parents=True)
        stale.write_text("stale")
        mine = out / "cv3_data" / "mine.txt"
        mine.write_text("keep me")
        result = wine.run(full_installer, "-u", f"-out:{winpath(out)}", cwd=workdir)
        assert result.returncode == 0
        assert stale.read_bytes() == (product[0] / "manifest.txt").read_bytes()
        assert mine.read_text() == "keep me"


def installer_with(wine, stub, product, workdir, packet=True, **config):
    """An installer whose sample installer writes its record to workdir/report.txt."""
    report = workdir / "report.txt"
    tree = write_installer_tree(workdir / "init-tree", report=report, **config)
    init = pack(tree, workdir / "init.pkg")
    setup = make_installer(wine, stub, workdir / "setup.exe", init=init,
                           packet=product[1] if packet else None)
    return setup, report


class TestInstallMode:
    @pytest.mark.parametrize("slient,options,parameters,show", [
        (None, [], "", 5),
        (1, [], " /S", 0),
        (2, [], "", 5),
        (-1, [], "", 5),
        (1, ["-lang", "2"], " -lang 2 /S", 0),
        (None, ["-st"], " -st", 5),
    ])
    def test_installer_parameters_and_window(self, wine, stub, product, workdir, slient,
                                             options, parameters, show):
        setup, report = installer_with(wine, stub, product, workdir, slient=slient)
        out = workdir / "base"
        args = options + [f"-out:{winpath(out)}"]
        result = wine.run(setup, *args, cwd=workdir)
        assert result.returncode == 0
        record = read_report(report)
        expected = parameters.replace(" /S", "") + f" -out:{winpath(out)}"
        if " /S" in parameters:
            expected += " /S"
        # The installer sees its own quoted path, the blank the shell puts after it, then
        # the stub's parameters, whole.
        program = record["cwd"] + "\\ZuDarazov.exe"
        assert record["commandline"] == f'"{program}" {expected}', record["commandline"]
        assert int(record["show"]) == show
        assert record["cwd"].lower() == (winpath(out) + "\\install_data").lower()
        assert not out.exists()

    @pytest.mark.parametrize("slient,parameters", [(1, " /S"), (None, "")])
    def test_no_arguments_give_the_installer_no_parameters(self, wine, stub, product, workdir,
                                                          slient, parameters):
        """Started with nothing behind its path, the stub hands the installer " /S" alone,
        or nothing: the same text on both stubs, whatever blank the system leaves at the
        end of the stub's own command line."""
        setup, report = installer_with(wine, stub, product, workdir, slient=slient,
                                       wait_mutex_ms=0)
        result = wine.run(setup, cwd=workdir)
        assert result.returncode == 0
        record = read_report(report)
        # The shell puts a blank between the program and parameters, if there are any.
        program = record["cwd"] + "\\ZuDarazov.exe"
        expected = f'"{program}" {parameters}' if parameters else f'"{program}"'
        assert record["commandline"] == expected, record["commandline"]

    @pytest.mark.parametrize("options", [[], ["-st"]])
    def test_product_complete_when_the_mutex_appears(self, wine, stub, product, workdir,
                                                     options):
        setup, report = installer_with(wine, stub, product, workdir, wait_mutex_ms=60000,
                                       sleep_ms=1500)
        out = workdir / "base"
        result = wine.run(setup, *options, f"-out:{winpath(out)}", cwd=workdir)
        assert result.returncode == 0
        record = read_report(report)  # written last: the stub waited for the installer
        assert record["mutex_seen"] == "1"
        assert int(record["product_files"]) > 0
        assert record["product_incomplete"] == "0"
        assert not out.exists()

    def test_existing_base_folder_keeps_what_it_held(self, wine, stub, product, workdir):
        answer = "[config]\r\nRunCorvidaPath=NotStartCorvida\r\n"
        setup, report = installer_with(wine, stub, product, workdir, wait_mutex_ms=0,
                                       answer=answer, pings="")
        out = workdir / "mine"
        out.mkdir()
        (out / "notes.txt").write_text("mine")
        result = wine.run(setup, f"-out:{winpath(out)}", cwd=workdir)
        assert result.returncode == 0
        assert report.is_file()
        assert sorted(p.name for p in out.iterdir()) == ["notes.txt"]

    def test_without_packet_the_installer_runs_and_no_mutex_appears(self, wine, stub,
                                                                    product, workdir):
        setup, report = installer_with(wine, stub, product, workdir, packet=False,
                                       wait_mutex_ms=1500)
        out = workdir / "base"
        result = wine.run(setup, f"-out:{winpath(out)}", cwd=workdir)
        assert result.returncode == 0
        assert read_report(report)["mutex_seen"] == "0"
        assert not out.exists()

    def test_without_init_nothing_waits_and_the_folder_goes(self, wine, stub, product,
                                                            workdir):
        setup = make_installer(wine, stub, workdir / "setup.exe", packet=product[1])
        out = workdir / "base"
        result = wine.run(setup, f"-out:{winpath(out)}", cwd=workdir)
        assert result.returncode == 0
        assert not out.exists()

    def test_no_options_extracts_into_a_temp_folder_and_removes_it(self, wine, stub,
                                                                   product, workdir):
        setup, report = installer_with(wine, stub, product, workdir, wait_mutex_ms=60000)
        result = wine.run(setup, cwd=workdir)
        assert result.returncode == 0
        record = read_report(report)
        match = re.fullmatch(r"(.*\\Temp_-?\d+)\\install_data", record["cwd"])
        assert match, record["cwd"]
        assert record["mutex_seen"] == "1" and record["product_incomplete"] == "0"
        temp_name = match.group(1).rsplit("\\", 1)[1]
        assert not (wine.user_temp() / temp_name).exists()


class TestFailures:
    def test_image_that_cannot_be_loaded(self, stub, message_boxes, workdir):
        process = message_boxes.start(stub, "-u", f"-in:{winpath(workdir / 'missing.exe')}",
                                      cwd=workdir)
        message_boxes.expect(process, "ERROR", "File access error :(")
        assert process.wait(timeout=30) == 1

    @pytest.mark.parametrize("mode", [["-u"], []])
    def test_refused_payload(self, full_installer, message_boxes, workdir, mode):
        setup = workdir / "broken.exe"
        shutil.copy(full_installer, setup)
        # Point the first chunk far outside the package.
        patch_section(setup, ".packet", at={16 + 4: struct.pack("<I", 0x7FFFFFF0)})
        out = workdir / "out"
        process = message_boxes.start(setup, *mode, f"-out:{winpath(out)}", cwd=workdir)
        texts = message_boxes.expect(process, "ERROR", "File access error :(")
        assert process.wait(timeout=60) == 1
        assert not (out / "cv3_data").exists()
        box = texts[texts.index("File access error :("):]
        assert box[1] == "The installer is damaged. Download it again.", texts

    @pytest.mark.parametrize("mode", [["-u"], []])
    def test_out_beyond_the_base_folder_buffer(self, full_installer, message_boxes, workdir, mode):
        long_out = "Z:\\" + "\\".join(["d" * 200] * 11)  # 2000+ characters
        assert len(long_out) >= 2048
        process = message_boxes.start(full_installer, *mode, f"-out:{long_out}", cwd=workdir)
        message_boxes.expect(process, "ERROR", "File access error :(")
        assert process.wait(timeout=60) == 1
        assert list(workdir.iterdir()) == []
