// setupkit unpack: extracts an installer's payload slots with the stub's own dispatch
// and engine.
#include <cstdio>
#include <cstring>
#include <string>

#include "payload/Extract.h"
#include "payload/Slots.h"
#include "peimage/ImageMessages.h"
#include "peimage/PeImage.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "setupkit/Arguments.h"
#include "setupkit/Commands.h"
#include "setupkit/Ticker.h"

namespace setupkit {

namespace {

const char kUnpackUsage[] =
    "usage: setupkit unpack INSTALLER [-o FOLDER] [--sequential] [--quiet]\n"
    "\n"
    "Extracts the payload sections of INSTALLER: \".init\" into FOLDER/install_data and\n"
    "\".packet\" into FOLDER/cv3_data. FOLDER defaults to the installer's own folder.\n"
    "Files already there are replaced by new files; other files stay. A symbolic\n"
    "link, pipe or device where a packaged file or folder goes is neither followed\n"
    "nor opened: that entry fails with the reason. Ctrl-C stops the extraction and\n"
    "leaves the files written so far.\n"
    "\n"
    "  -o, --out FOLDER   base folder to extract into\n"
    "  --sequential       extract one slot after the other instead of both at once\n"
    "  -q, --quiet        print nothing but errors\n"
    "Exit codes: 0 extracted, 1 failed, 2 usage error.\n";

std::string FolderOf(const std::string& path) {
  const char* separator = platform::FindLastSeparator(path.c_str());
  if (separator == nullptr) return ".";
  const auto slash = static_cast<std::size_t>(separator - path.c_str());
  // Keeps the separator when it is the path's first character, since an empty folder would no
  // longer mean the root: "/setup.exe" gives "/", "out/setup.exe" gives "out".
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

}  // namespace

// Extracts everything in one call and only afterwards tells the outcome slot by slot from the
// filled report. Errors go to standard error even when quiet; the other lines go to standard
// output.
int RunUnpackCommand(int argc, char** argv) {
  ParsedCommand parsed = ParseCommand("unpack", argc, argv,
                                      {{"out", 'o', true}, {"sequential", 0, false}}, kUnpackUsage);
  // Zero or more means the command ends here with that code; a negative one lets it go on.
  if (parsed.exitCode >= 0) return parsed.exitCode;
  const Arguments& args = parsed.args;
  if (args.Operands().size() != 1 || args.Operands()[0].empty()) {
    std::fprintf(
        stderr, "setupkit unpack: %s\n\n%s",
        args.Operands().empty() ? "an installer is needed" : "more than one installer given",
        kUnpackUsage);
    return kExitUsage;
  }
  const std::string installer = args.Operands()[0];
  std::string folder = args.Value("out") != nullptr ? *args.Value("out") : std::string();
  const bool sequential = args.Has("sequential");
  // An empty --out value is treated like an absent one.
  if (folder.empty()) folder = FolderOf(installer);
  // A folder of this length would leave no room for the terminating zero in a buffer of
  // kPathBuffer characters.
  if (folder.size() >= platform::kPathBuffer) {
    std::fprintf(stderr, "setupkit unpack: %s: folder path too long\n", folder.c_str());
    return 1;
  }

  payload::ExtractionReport report;
  // Draws from its own thread while the extraction blocks this one. Should the extraction throw,
  // the destructor stops it.
  Ticker ticker("unpacking " + installer, !parsed.quiet);
  const bool ok =
      payload::ExtractInstaller(installer.c_str(), folder.c_str(), sequential, report).ok();
  // Must come before any message: it waits for the thread and blanks the progress line, which
  // would otherwise mix with the output below.
  ticker.Stop();
  // Without a loaded image there are no slot outcomes to tell, so the failure is reported once and
  // the loop is skipped.
  if (!report.load) {
    std::fprintf(stderr, "setupkit unpack: %s: %s\n", installer.c_str(),
                 peimage::ImageMessage(report.load));
    return 1;
  }
  for (unsigned slot = 0; slot < payload::kPayloadSlotCount; ++slot) {
    const payload::PayloadSlot& s = payload::kPayloadSlots[slot];
    const platform::Result& extracted = report.dispatch.result[slot];
    const std::string target = folder + "/" + s.dataName;
    // Presence is tested before the result, so that a slot without a payload is reported neither
    // as failed nor as extracted. A slot's own failure comes before the state of the whole run, so
    // its reason is not hidden by the "removed again" line.
    if (!report.dispatch.present[slot]) {
      if (!parsed.quiet) std::printf("%-8s no payload\n", s.sectionName);
    } else if (!extracted) {
      std::fprintf(stderr, "setupkit unpack: %s: slot %s into %s failed: %s (error %u)\n",
                   installer.c_str(), s.sectionName, target.c_str(),
                   platform::ErrorText(extracted.code()).c_str(),
                   static_cast<unsigned>(extracted.code()));
    } else if (!ok) {
      // The run stands or falls as a whole.
      if (!parsed.quiet) std::printf("%-8s removed again from %s\n", s.sectionName, target.c_str());
    } else if (!parsed.quiet) {
      std::printf("%-8s extracted into %s\n", s.sectionName, target.c_str());
    }
  }
  // Follows the run as a whole, not the last slot printed.
  return ok ? kExitOk : kExitFailed;
}

}  // namespace setupkit
