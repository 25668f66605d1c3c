"""The image model against an outside corpus of hand-made PE files that push the format
to its limits: natively under AddressSanitizer, `setupkit make` either loads and rewrites
each file or refuses it, and every rewritten file reads back with pefile with each
section's raw data where its header says."""

import os
import subprocess

import pefile
import pytest

from setupkit_testing.paths import pe_corpus, pe_corpus_setting
from setupkit_testing.pe import section_table

CORPUS = pe_corpus()
SANITIZED_EXIT = 99


def corpus_files():
    if CORPUS is None:
        return []
    return sorted(p for p in CORPUS.iterdir() if p.is_file() and not p.name.startswith("README"))


def test_corpus_loads_or_is_refused_and_rewrites_soundly(setupkit_native, tmp_path):
    # The corpus lies beside the checkout where the project is developed and tested; a
    # clone with nothing beside it skips, naming the folder, rather than passing quietly.
    if CORPUS is None:
        pytest.skip(f"the shared PE corpus is not there: {pe_corpus_setting()} "
                    "(the folder SETUPKIT_PE_CORPUS names)")
    env = dict(os.environ,
               ASAN_OPTIONS=f"exitcode={SANITIZED_EXIT}:detect_leaks=1",
               UBSAN_OPTIONS=f"halt_on_error=1:exitcode={SANITIZED_EXIT}:print_stacktrace=1")
    loaded, refused, problems = 0, 0, []
    for source in corpus_files():
        out = tmp_path / (source.name + ".out")
        result = subprocess.run([str(setupkit_native), "make", f"-in:{source}", f"-out:{out}"],
                                env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        stderr = result.stderr.decode("latin-1")
        if result.returncode not in (0, 1) or "Sanitizer" in stderr or "runtime error" in stderr:
            problems.append(f"{source.name}: exit {result.returncode}\n{stderr[-2000:]}")
            continue
        if result.returncode == 1:
            assert stderr == "ERROR: File access error :(\n", source.name
            assert not out.exists(), source.name
            refused += 1
            continue
        loaded += 1
        original = source.read_bytes()
        saved = out.read_bytes()
        try:
            pe = pefile.PE(data=saved, fast_load=True)
        except pefile.PEFormatError as error:
            problems.append(f"{source.name}: pefile refuses the rewritten file: {error}")
            continue
        before = [(pointer, size) for _, pointer, size in section_table(original)]
        if len(pe.sections) != len(before):
            problems.append(f"{source.name}: {len(pe.sections)} sections instead of {len(before)}")
            continue
        for index, (section, (pointer, size)) in enumerate(zip(pe.sections, before)):
            start = section.PointerToRawData
            if saved[start:start + size] != original[pointer:pointer + size]:
                problems.append(f"{source.name}: raw data of section {index} changed")
            elif any(saved[start + size:start + section.SizeOfRawData]):
                problems.append(f"{source.name}: padding of section {index} is not zero")
        out.unlink()
    assert not problems, "\n".join(problems)
    # Both outcomes occur in this corpus; a loader that refuses or accepts everything is broken.
    assert loaded > 0 and refused > 0, (loaded, refused)
