"""The stub's box in its user's language: which of the installer's translations the stub
takes for the user's UI language (Wine takes it from the locale), shown through the
Unicode call; each stub under Wine, on installers made by `setupkit make`."""

import subprocess

import pytest

from setupkit_testing.installers import pack, small_product_package, write_installer_tree
from setupkit_testing.paths import REPO, winpath

# user's locale, translations the installer carries, the vendor's default, and the title
# and first line of the box the user sees.
CASES = [
    ("de_DE.UTF-8", ["de-DE", "fr-FR"], "fr-FR", "FEHLER", "Fehler beim Dateizugriff :("),
    ("de_AT.UTF-8", ["de-DE", "fr-FR"], "fr-FR", "FEHLER", "Fehler beim Dateizugriff :("),
    ("ja_JP.UTF-8", ["de-DE", "fr-FR"], "fr-FR", "ERREUR", "Erreur d'accès au fichier :("),
    ("ja_JP.UTF-8", ["de-DE", "fr-FR"], None, "ERROR", "File access error :("),
    ("ja_JP.UTF-8", ["de-DE", "ja-JP"], "de-DE", "エラー", "ファイル アクセス エラー :("),
]


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    root = tmp_path_factory.mktemp("language")
    init = pack(write_installer_tree(root / "init-tree"), root / "init.pkg")
    return init, small_product_package(root)


@pytest.mark.parametrize("locale,languages,default,title,first", CASES,
                         ids=["own", "same-primary", "vendor-default", "built-in", "japanese-script"])
def test_the_box_speaks_the_language_the_rule_chooses(stub, setupkit_native, packages,
                                                      message_boxes, workdir, locale, languages,
                                                      default, title, first):
    init, product = packages
    setup = workdir / "setup.exe"
    options = [f"--translation={REPO / 'translations' / (tag + '.ini')}" for tag in languages]
    if default is not None:
        options.append(f"--default-language={default}")
    made = subprocess.run([str(setupkit_native), "make", "--stub", str(stub), "--init", str(init),
                           "--packet", str(product), *options, "-o", str(setup), "--quiet"],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    assert made.returncode == 0, made.stderr.decode()
    # A file of the user's where the product's folder goes fails the unpack with error 267.
    out = workdir / "out"
    out.mkdir()
    (out / "cv3_data").write_text("the user's file")
    environment = {"LANG": locale, "LC_ALL": locale}
    process = message_boxes.start(setup, "-u", f"-out:{winpath(out)}", cwd=workdir,
                                  env=environment)
    texts = message_boxes.expect(process, title, first, env=environment)
    assert process.wait(timeout=60) == 1
    second = texts[texts.index(first) + 1]
    expected = {"FEHLER": "Fehler 267:", "ERREUR": "Erreur 267 :", "ERROR": "Error 267:",
                "エラー": "エラー 267:"}[title]
    assert second.startswith(expected), texts
