"""Set-up code shared by the system tests (tests/system), the demo (scripts/demo.py) and
the benchmarks (bench/): where the builds are, Wine prefixes and runs through
scripts/wine.sh, private X displays, PE section patching, packages, trees and installers,
and a loopback ping server. Nothing here depends on pytest.

Scripts outside tests/system put tests/support/python on sys.path; the system tests get it
from their pytest.ini."""
