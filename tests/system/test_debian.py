"""The .deb as Debian expects it: a manual page per command that says what --help says,
bash completion of commands, options and their values, and lintian without errors (every
warning it keeps named in the README)."""

import json
import os
import re
import subprocess

import pytest

from setupkit_testing.paths import REPO


def run(*args, env=None):
    return subprocess.run([str(a) for a in args], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, env=env)


def commands(tool):
    """The commands the main help lists that have a usage text of their own."""
    listed = re.findall(r"^  ([a-z-]+) ", run(tool, "--help").stdout, re.M)
    return [c for c in listed if run(tool, c, "--help").stdout.startswith(f"usage: setupkit {c} ")]


def help_lines(text):
    return [line.strip() for line in text.splitlines() if line.strip() and not line.startswith("usage: ")]


def test_each_command_has_a_page_that_says_what_its_help_says(installed):
    tool = installed / "usr" / "bin" / "setupkit"
    pages = installed / "usr" / "share" / "man" / "man1"
    names = commands(tool)
    assert {"build", "pack", "make", "inspect", "unpack", "extract-package"} <= set(names)
    assert sorted(p.name for p in pages.iterdir()) == sorted(
        [f"setupkit-{c}.1.gz" for c in names] + ["setupkit.1.gz"])
    env = dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    for page, args in [("setupkit", [])] + [(f"setupkit-{c}", [c]) for c in names]:
        shown = run("man", "--warnings", "-E", "UTF-8", "-l", pages / f"{page}.1.gz", env=env)
        assert shown.returncode == 0 and shown.stderr == "", (page, shown.stderr)
        rendered = {line.strip() for line in re.sub(r".\x08", "", shown.stdout).splitlines()}
        missing = [line for line in help_lines(run(tool, *args, "--help").stdout)
                   if line not in rendered]
        assert missing == [], page
        assert f"{page} - " in shown.stdout  # the NAME line whatis reads


def complete(installed, words):
    """COMPREPLY of the installed completion for the words, the last one being completed."""
    script = installed / "usr" / "share" / "bash-completion" / "completions" / "setupkit"
    driver = (f'source "{script}"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _setupkit; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    env = dict(os.environ, PATH=f"{installed / 'usr' / 'bin'}:{os.environ['PATH']}")
    result = run("bash", "--norc", "--noprofile", "-c", driver, "driver", *words, env=env)
    assert result.returncode == 0, result.stderr
    return {line for line in result.stdout.splitlines() if line}


CASES = [
    (["bu"], {"build"}),
    (["ex"], {"extract-package"}),
    (["build", "--ins"], {"--installer-side", "--inspect"}),
    (["unpack", "--"], {"--out", "--sequential", "--quiet", "--help"}),
    (["make", "--arch", ""], {"i686", "x64"}),
    (["pack", "--slot", "p"], {"packet"}),
    (["pack", "--jobs", ""], set()),
    (["build", "--default-language", ""], set()),
    (["make", "--translation", "{tmp}/dirf"], {"{tmp}/dirfile.txt"}),
    (["build", "--product", "{tmp}/d"], {"{tmp}/dir"}),
    (["build", "-o", "{tmp}/d"], {"{tmp}/dir", "{tmp}/dirfile.txt"}),
    (["inspect", "{tmp}/dirf"], {"{tmp}/dirfile.txt"}),
]


@pytest.mark.parametrize("words,expected", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_bash_completes_commands_options_and_files(installed, tmp_path, words, expected):
    (tmp_path / "dir").mkdir()
    (tmp_path / "dirfile.txt").write_text("x")
    words = ["setupkit"] + [w.format(tmp=tmp_path) for w in words]
    assert complete(installed, words) == {e.format(tmp=tmp_path) for e in expected}


def test_the_shipped_translations_are_installed_and_the_installed_tool_takes_them(
        installed, tmp_path):
    folder = installed / "usr" / "share" / "setupkit" / "translations"
    files = sorted(folder.glob("*.ini"))
    tags = [f.stem for f in files]
    assert tags == sorted(["de-DE", "fr-FR", "es-ES", "it-IT", "pt-BR", "ru-RU", "ja-JP", "zh-CN"])
    tool = installed / "usr" / "bin" / "setupkit"
    out = tmp_path / "branded-stub.exe"
    args = [a for f in files for a in ("--translation", f)]
    result = run(tool, "make", "-o", out, *args, "--default-language", "en-US")
    assert result.returncode == 1 and "en-US (0x0409) is none of the translations'" in result.stderr
    result = run(tool, "make", "-o", out, *args, "--default-language", "de-DE")
    assert result.returncode == 0 and result.stderr == "", result.stderr
    report = json.loads(run(tool, "inspect", "--json", out).stdout)
    identity = report["image"]["identity"]
    assert sorted(lang["tag"] for lang in identity["languages"]) == sorted(tags)
    assert all(lang["texts"] == 11 for lang in identity["languages"])
    assert identity["defaultLanguage"]["tag"] == "de-DE"


def test_lintian_finds_no_error_and_each_warning_is_explained(deb):
    result = run("lintian", deb)
    tags = re.findall(r"^([EW]): setupkit: ([a-z0-9-]+)", result.stdout, re.M)
    assert [tag for kind, tag in tags if kind == "E"] == [], result.stdout
    readme = (REPO / "README.md").read_text()
    assert [tag for kind, tag in tags if kind == "W" and f"`{tag}`" not in readme] == []
