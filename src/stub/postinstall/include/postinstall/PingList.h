// The ping list: the addresses left by the installer program in "log.txt", requested
// once each after the installation. Filled from the file, optionally suffixed with the
// browser's start result, then read by the ping thread.
#pragma once

#include <string>
#include <vector>

namespace postinstall {

using PingList = std::vector<std::string>;

// Appends every line of "log.txt" in baseFolder (with or without a trailing separator)
// to the list, in file order. LF and CR LF both end a line; a line is kept untrimmed.
// A missing file leaves the list unchanged; a read error keeps the lines read so far.
void ReadPingList(const char* baseFolder, PingList& pings);

// Whether a line of the list is an address the ping requests: an absolute "http://" or
// "https://" address (scheme in any letter case) with a host. Anything else is skipped;
// the list is a file left on disk, so it is outside input.
bool IsPingAddress(const std::string& line);

// `address` without its query and fragment, as the run's log shows it.
std::string WithoutQuery(const std::string& address);

}  // namespace postinstall
