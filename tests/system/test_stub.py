"""The stub executable seen from outside: its start-up under Wine, its headers and imports
(both stubs), and the resources of the shipped i686 build."""

import re
import shutil

import pefile

# DLLs that Windows loads only from System32 (KnownDLLs), so a planted copy beside the
# installer is never picked up.
KNOWN_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "shell32.dll", "shlwapi.dll", "ole32.dll",
    "oleaut32.dll", "advapi32.dll", "msvcrt.dll", "comdlg32.dll", "imagehlp.dll",
    "psapi.dll", "setupapi.dll", "wldap32.dll", "ws2_32.dll", "normaliz.dll", "nsi.dll",
    "difxapi.dll", "lz32.dll", "clbcatq.dll", "combase.dll", "coml2.dll", "gdiplus.dll",
    "imm32.dll", "kernelbase.dll", "msctf.dll", "sechost.dll", "rpcrt4.dll", "ntdll.dll",
}

SUPPORTED_OS_IDS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10
}


def imported_dlls(pe):
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    return {entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}


def resource(pe, type_id):
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if rtype.id == type_id:
            leaf = rtype.directory.entries[0].directory.entries[0]
            return pe.get_data(leaf.data.struct.OffsetToData, leaf.data.struct.Size)
    return None


# The stubs differ here: i386 and PE32 against x86-64 and PE32+; only the shipped i686
# stub promises Windows XP (subsystem 5.1).
HEADERS = {
    "i686": (0x14C, 0x10B, (5, 1)),
    "x64": (0x8664, 0x20B, None),
}


class TestShippedStub:
    def test_headers(self, stub, stub_id):
        machine, magic, subsystem_version = HEADERS[stub_id]
        pe = pefile.PE(str(stub), fast_load=True)
        assert pe.FILE_HEADER.Machine == machine
        assert pe.OPTIONAL_HEADER.Magic == magic
        assert pe.OPTIONAL_HEADER.Subsystem == 2  # Windows GUI
        if subsystem_version is not None:
            assert (pe.OPTIONAL_HEADER.MajorSubsystemVersion,
                    pe.OPTIONAL_HEADER.MinorSubsystemVersion) == subsystem_version

    def test_manifest_runs_as_invoker_on_vista_to_10(self, win32_stub):
        pe = pefile.PE(str(win32_stub), fast_load=True)
        manifest = resource(pe, 24)
        assert manifest is not None, "no manifest resource"
        text = manifest.decode("utf-8")
        assert re.search(r'requestedExecutionLevel\s+level="asInvoker"\s+uiAccess="false"', text)
        ids = set(re.findall(r'supportedOS\s+Id="(\{[^}]+\})"', text))
        assert ids == SUPPORTED_OS_IDS

    def test_resources_are_icon_version_and_manifest_only(self, win32_stub):
        pe = pefile.PE(str(win32_stub), fast_load=True)
        pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
        types = {entry.id for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries}
        assert types == {3, 14, 16, 24}  # icon, icon group, version, manifest

    def test_version_block(self, win32_stub):
        pe = pefile.PE(str(win32_stub))
        strings = {}
        for info in pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        assert strings["OriginalFilename"] == "setupstub.exe"
        assert re.fullmatch(r"\d+\.\d+\.\d+\.\d+", strings["FileVersion"])
        assert pe.VS_FIXEDFILEINFO[0].FileType == 1  # VFT_APP

    def test_imports_only_known_dlls(self, stub):
        pe = pefile.PE(str(stub), fast_load=True)
        dlls = imported_dlls(pe)
        assert dlls, "the stub imports nothing, which cannot be right"
        assert dlls <= KNOWN_DLLS, f"imports outside the KnownDLLs: {sorted(dlls - KNOWN_DLLS)}"

    def test_network_library_is_named_for_run_time_loading(self, stub):
        """The pings need WinINet, which is not among the KnownDLLs: the stub must carry
        them and load the library by name from System32, never through its imports (the
        ping tests show that the loaded library works)."""
        assert "wininet.dll" not in imported_dlls(pefile.PE(str(stub), fast_load=True))
        assert b"wininet.dll" in stub.read_bytes().lower()


class TestStartUp:
    def test_make_without_out_exits_87_with_a_line(self, wine, stub, workdir):
        result = wine.run(stub, "-m", cwd=workdir)
        assert result.returncode == 87
        line = result.stdout.decode("latin-1")
        assert re.fullmatch(r".+ failed with error 87: .+\r\n", line), repr(line)
        assert list(workdir.iterdir()) == []

    def test_option_letters_in_the_program_folder_select_nothing(self, wine, stub, workdir):
        folder = workdir / "x-m y"
        folder.mkdir()
        copy = folder / "setup.exe"
        shutil.copy(stub, copy)
        result = wine.run(copy, cwd=folder, timeout=120)
        # "-m" taken from the path would be make mode without out: exit code 87.
        assert result.returncode != 87
        assert b"failed with error" not in result.stdout
