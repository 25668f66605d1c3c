// Path joining in the shell's manner, on narrow fixed-size buffers of UTF-8 text (on
// Windows too: the system calls get it as UTF-16). On Windows the join is PathCombineW with
// its MAX_PATH limit checked first; elsewhere, and for the other edits everywhere, the same
// results are computed by hand.
#pragma once

#include <cstddef>

#include "platform/result.h"

namespace platform {

// The path-length policy, in characters with the terminator included:
// - kShellPathMax: what the shell's path calls (PathCombineW and friends) hold, and the
//   longest file path the system opens (MAX_PATH);
// - kMaxFolderPath: the longest folder path the system creates, which leaves room for an
//   8.3 name (MAX_PATH - 12);
// - kPathBuffer: the work buffers for base folders, slot folders and the files in them;
//   a longer path is refused, never cut.
constexpr std::size_t kShellPathMax = 260;
constexpr std::size_t kMaxFilePath = kShellPathMax;
constexpr std::size_t kMaxFolderPath = kShellPathMax - 12;
constexpr std::size_t kPathBuffer = 2048;

// The byte after the one at `p`: in UTF-8 no byte of a multi-byte character is a backslash
// or a slash, so a scan by bytes never stops inside a character. At the terminating zero it
// returns `p` itself.
const char* NextChar(const char* p);

// Path scans built on NextChar: a separator is a backslash or a slash. Every scan of a
// narrow path for its separators goes through these.

// True for the two separator bytes; only meaningful at a character boundary.
bool IsSeparator(char c);

// The first separator at or after `p`, which is at a character boundary, or the
// terminating zero when there is none.
const char* FindSeparator(const char* p);

// The last separator of `path`, or null when it has none.
const char* FindLastSeparator(const char* path);

// True when the last character of `path` is a separator (false for empty text).
bool EndsWithSeparator(const char* path);

// True when one path component names a device on Windows: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, CLOCK$, COM0-9 and LPT0-9, and COM or LPT with a superscript digit one to three,
// in any letter case, alone or with any extension ("com1.log"), blanks before the extension
// included. The superscripts are characters of the system's code page (0xB9, 0xB2, 0xB3 in
// the Western ones).
bool IsDeviceName(const char* component, std::size_t length);

// True when the `length` bytes at `p` are one superscript digit (one to three) of the
// system's code page or of UTF-8 (package names come in the one, paths in the other). On
// Windows the code page decides; elsewhere the target's code page is
// unknown, so the Western bytes and every double-byte character count, which refuses more
// names but never one that Windows would take for a device.
bool IsSuperscriptDigit(const char* p, std::size_t length);

// Joins `folder` and `name` with exactly one backslash into `out` (at least
// kShellPathMax bytes). Returns false, leaving `out` empty, when the result does not
// fit the shell's limit; never cuts a path.
bool CombinePath(char* out, std::size_t outSize, const char* folder, const char* name);

// Appends a backslash unless the text already ends in one (or is empty). False when
// it would not fit `size` bytes.
bool AddBackslash(char* path, std::size_t size);

// Removes the last component and the separator before it; a drive's root keeps its
// backslash.
void RemoveFileSpec(char* path);

// The user's temporary folder, ending in a separator (GetTempPathW; TMPDIR or /tmp), as
// UTF-8 into `out`. On failure `out` is empty: the system's error when it names none,
// kErrorFilenameExcedRange when it does not fit `outSize` bytes (or MAX_PATH on Windows).
Result TemporaryFolder(char* out, std::size_t outSize);

}  // namespace platform
