// What the tool checks so that it never writes, or calls sound, an installer that a stub
// refuses: the path budget of the base folder the installer runs under, the stub's entry
// checks with the entry and its length named, and the setup program on the installer side.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "package/PackageCheck.h"
#include "package/PackageFormat.h"
#include "package/PackageReader.h"
#include "packer/Packer.h"
#include "payload/Make.h"
#include "setupkit/Arguments.h"

namespace setupkit {

// The longest base folder an installer is expected to run under, its trailing backslash
// included: install mode's own folder "Temp_<tick>\" in a usual Windows profile's temporary
// folder, with a user name of 20 characters (the longest Windows allows) and the longest
// tick the stub prints:
//   C:\Users\<20 characters>\AppData\Local\Temp\Temp_-2147483648\   (66 characters)
// The slot folder ("install_data\" or "cv3_data\") comes on top.
constexpr std::size_t kDefaultBaseLength = sizeof("C:\\Users\\") - 1 + 20 +
                                           sizeof("\\AppData\\Local\\Temp\\") - 1 +
                                           sizeof("Temp_-2147483648\\") - 1;
static_assert(kDefaultBaseLength == 66, "the usage texts and the README name 66");

// The base folder lengths --base-length takes: from a drive's root to what leaves a slot
// folder and a short name room under the system's limit.
constexpr std::size_t kMinBaseLength = 3;
constexpr std::size_t kMaxBaseLength = 200;

constexpr OptionRule kBaseLengthOption = {"base-length", 0, true};

// --base-length into `baseLength` (kDefaultBaseLength when not given); false after
// printing why the value is wrong.
bool BaseLengthFrom(const Arguments& args, const char* command, std::size_t& baseLength);

// The target folder of a slot's entries under a base folder of `baseLength` characters:
// its length, trailing backslash included.
std::size_t SlotTargetLength(std::size_t baseLength, unsigned slot);

// Runs the stub's entry table checks on a folder the packer has laid out; on a fault
// `error` names the first entry at fault (and, for a path too long, the path's length and
// the budget). `where` names the target folder in the message (a slot folder).
bool CheckPreparedEntries(const packer::PackSource& prepared, std::size_t baseLength,
                          std::size_t targetLength, const char* where, std::string& error);

// Build's check of a folder laid out for a slot: the entries as above, and on the
// installer side the setup program.
bool CheckPreparedSlot(const packer::PackSource& prepared, std::size_t baseLength, unsigned slot,
                       std::string& error);

// The message for an entry table fault found by the reader: the first entry at fault in
// table order, or the fault's name when no single entry shows it.
std::string DescribeEntryFault(package::PackageFault fault, const package::PackageHeader& header,
                               const package::EntrySource& source, std::size_t baseLength,
                               std::size_t targetLength, const char* where);

// True when the entries hold the setup program as a file at the top of the package (letter
// case ignored, as Windows finds it).
bool HasSetupProgram(const package::PackageHeader& header, const package::EntrySource& source);

// The text of inspect's and build's fault for an installer side without it.
std::string NoSetupProgramText();

// Make's and build's check of each package file before it is embedded, with the stub's
// own reader under the slot's path budget: a file that is no package, or one the stub
// would refuse, fails (reported); an empty file is the format's way to carry no package
// and is only told (unless quiet), as is an installer side without the setup program,
// which the stub's make mode embeds too but which starts nothing. False when a file fails.
bool CheckPayloadFiles(const char* command, const std::vector<payload::PayloadFile>& files,
                       std::size_t baseLength, bool quiet);

// Inspect's bounded reading of one package for a slot; the fault as inspect reports it,
// or empty when the stub accepts the package, and whether the package holds the setup
// program at its top (SlotVerdict.cpp).
std::string CheckSlotPackage(const platform::ByteSource& blob, unsigned slot,
                             std::size_t baseLength, bool& hasSetupProgram);

}  // namespace setupkit
