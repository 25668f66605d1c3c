"""The stub's texts in the vendor's languages: `setupkit build` takes translation files
and a default language from the identity file, writes one string table per language and
the default as resources (read here with pefile, as the system would find them), inspect
lists them, and a bad translation is refused before anything is packed."""

import json
import shutil
import subprocess

import pefile
import pytest

from setupkit_testing.paths import REPO

RT_STRING, RT_RCDATA = 6, 10
DEFAULT_LANGUAGE_NAME = 0x5354
GERMAN, FRENCH = 0x0407, 0x040C
KEYS = ["title", "file-access", "no-memory", "path-too-long", "disk-full", "damaged",
        "unreadable", "error-with-text", "error-code", "another-run", "log-kept"]

# French as a vendor might start it: some texts, one with a line break; the rest falls
# back to the default language, German, as it comes with the tool.
FRENCH_FILE = """\
language = fr-FR
title = ERREUR
error-code = Erreur {code}.
another-run = Une autre installation est en cours.\\nAttendez qu'elle soit terminée.
"""


def setupkit(tool, *args):
    return subprocess.run([str(tool), *map(str, args)], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=300)


def shipped(tag):
    """A translation that comes with the tool, as (key -> text), line breaks made."""
    texts = {}
    for line in (REPO / "translations" / f"{tag}.ini").read_text(encoding="utf-8").splitlines():
        key, _, value = line.partition("=")
        if value and not line.startswith("#"):
            texts[key.strip()] = value.strip().replace("\\n", "\n")
    return texts


@pytest.fixture
def release(workdir):
    """The vendor's folders: the two trees and a release folder with the identity file,
    which names the translations relative to itself."""
    (workdir / "side").mkdir()
    (workdir / "side" / "ZuDarazov.exe").write_bytes(b"MZ setup program" * 64)
    (workdir / "product").mkdir()
    (workdir / "product" / "app.txt").write_text("the product\n" * 100)
    folder = workdir / "release"
    (folder / "lang").mkdir(parents=True)
    shutil.copy(REPO / "translations" / "de-DE.ini", folder / "lang" / "de-DE.ini")
    (folder / "lang" / "fr-FR.ini").write_text(FRENCH_FILE, encoding="utf-8")
    (folder / "identity.ini").write_text(
        "company = Example Corp\n"
        "translation = lang/de-DE.ini\n"
        "translation = lang/fr-FR.ini\n"
        "default-language = de-DE\n")
    (workdir / "out").mkdir()
    return workdir


def block_strings(data):
    """The 16 counted UTF-16 strings of a string-table block."""
    strings, at = [], 0
    for _ in range(16):
        count = int.from_bytes(data[at:at + 2], "little")
        strings.append(data[at + 2:at + 2 + 2 * count].decode("utf-16-le"))
        at += 2 + 2 * count
    return strings


def translation_resources(path):
    """(type, name, language) -> bytes of the string tables and data resources."""
    pe = pefile.PE(str(path))
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id not in (RT_STRING, RT_RCDATA):
            continue
        for name in kind.directory.entries:
            for language in name.directory.entries:
                entry = language.data.struct
                found[(kind.id, name.id, language.id)] = pe.get_data(entry.OffsetToData, entry.Size)
    return found


def test_build_writes_two_translations_and_the_default_that_inspect_lists(
        setupkit_native, stub, release):
    out = release / "out" / "example-setup.exe"
    result = setupkit(setupkit_native, "build", "--stub", stub, "--installer-side",
                      release / "side", "--product", release / "product", "-o", out,
                      "--identity", release / "release" / "identity.ini", "--inspect")
    assert result.returncode == 0, result.stderr.decode()
    left_out = [k for k in KEYS if k not in ("title", "error-code", "another-run")]
    assert (f"setupkit build: note: translation fr-FR (0x040C) lacks {', '.join(left_out)} "
            "(de-DE's texts are used)") in result.stderr.decode()

    report = json.loads(setupkit(setupkit_native, "inspect", "--json", "--no-entries", out).stdout)
    assert report["sound"], report["fault"]
    identity = report["image"]["identity"]
    assert identity["languages"] == [{"tag": "de-DE", "id": "0x0407", "texts": 11},
                                     {"tag": "fr-FR", "id": "0x040C", "texts": 11}]
    assert identity["defaultLanguage"] == {"tag": "de-DE", "id": "0x0407"}
    assert identity["strings"]["CompanyName"] == "Example Corp"
    text = setupkit(setupkit_native, "inspect", "--no-entries", out).stdout.decode()
    assert "      fr-FR (0x040C): 11 of 11 texts\n" in text
    assert "    default language: de-DE (0x0407)\n" in text

    # The resources as the system finds them: text id i at string id i of block 1.
    resources = translation_resources(out)
    assert sorted(k for k in resources if k[0] == RT_STRING) == [
        (RT_STRING, 1, GERMAN), (RT_STRING, 1, FRENCH)]
    assert resources[(RT_RCDATA, DEFAULT_LANGUAGE_NAME, 0)] == GERMAN.to_bytes(2, "little")
    german, french = shipped("de-DE"), block_strings(resources[(RT_STRING, 1, FRENCH)])
    assert block_strings(resources[(RT_STRING, 1, GERMAN)]) == \
        [german[k] for k in KEYS] + [""] * (16 - len(KEYS))
    assert french[KEYS.index("title")] == "ERREUR"
    assert french[KEYS.index("another-run")] == \
        "Une autre installation est en cours.\nAttendez qu'elle soit terminée."
    assert french[KEYS.index("damaged")] == german["damaged"]


BAD_TRANSLATIONS = [
    # (the French file's lines, further options, exit code, message)
    ("language = fr-FR\nerror-code = Erreur.\n", [], 1,
     "lang/fr-FR.ini: line 2: fr-FR: error-code: lacks {code}"),
    ("language = fr-FR\ntitle = ERREUR {log}\n", [], 1, "fr-FR: title: has {log}"),
    ("language = fr-FR\ntitle = ERREUR\n", ["--default-language", "fr-CA"], 1,
     "the default language fr-CA (0x0C0C) is none of the translations'"),
    ("language = fr-FR\ntitle = ERREUR\n", ["--default-language", "fr-XX"], 2,
     "--default-language fr-XX: unknown language tag"),
    ("language = de-DE\ntitle = FEHLER\n", [], 1,
     "the language de-DE (0x0407) is given twice"),
]


@pytest.mark.parametrize("french,options,code,message", BAD_TRANSLATIONS,
                         ids=[row[3][-24:] for row in BAD_TRANSLATIONS])
def test_a_bad_translation_is_refused_before_packing(setupkit_native, win64_stub, release,
                                                     french, options, code, message):
    """Refused before the folders are even read: a product folder that is not there is
    never reached, and nothing is written."""
    (release / "release" / "lang" / "fr-FR.ini").write_text(french, encoding="utf-8")
    for product in (release / "product", release / "no-such-product"):
        result = setupkit(setupkit_native, "build", "--stub", win64_stub, "--installer-side",
                          release / "side", "--product", product, "-o",
                          release / "out" / "setup.exe", "--identity",
                          release / "release" / "identity.ini", *options)
        assert result.returncode == code, result.stderr.decode()
        assert message in result.stderr.decode()
        assert list((release / "out").iterdir()) == []
