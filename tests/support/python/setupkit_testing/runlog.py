"""Reading the stub's run log: its lines in order, and where the stub said it kept it."""

from pathlib import Path, PureWindowsPath


def assert_in_order(lines, steps):
    """Each step is a text that one line holds; the steps' lines come in the given order."""
    at = 0
    for step in steps:
        for index in range(at, len(lines)):
            if step in lines[index]:
                at = index + 1
                break
        else:
            raise AssertionError(f"no line holds {step!r} after line {at}:\n" + "\n".join(lines))


def winpath_in_prefix(wine, path):
    """The C: path under which the programs of `wine`'s prefix see a file of its drive_c."""
    relative = Path(path).relative_to(wine.prefix / "drive_c")
    return str(PureWindowsPath("C:\\", *relative.parts))


def kept_logs(wine):
    """The logs that failed install runs kept in the prefix user's temporary folder."""
    return sorted(wine.user_temp().glob("SetupLog_*.log"))
