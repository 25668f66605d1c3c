// setupkit unpack: extracts an installer's payload slots with the stub's own dispatch
// and engine.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/Extraction.h"
#include "app/PayloadSlots.h"
#include "peimage/PeImage.h"
#include "platform/platform.h"
#include "tools/setupkit/Commands.h"
#include "tools/setupkit/Ticker.h"

namespace setupkit {

namespace {

void PrintUnpackHelp(std::FILE* out) {
  std::fputs(
      "usage: setupkit unpack INSTALLER [-o FOLDER] [--sequential]\n"
      "\n"
      "Extracts the payload sections of INSTALLER: \".init\" into FOLDER/install_data and\n"
      "\".packet\" into FOLDER/cv3_data. FOLDER defaults to the installer's own folder.\n"
      "Files already there are replaced by new files; other files stay. A symbolic\n"
      "link, pipe or device where a packaged file or folder goes is neither followed\n"
      "nor opened: that entry fails with the reason. Ctrl-C stops the extraction and\n"
      "leaves the files written so far.\n"
      "\n"
      "  -o, --out FOLDER   base folder to extract into\n"
      "  --sequential       extract one slot after the other instead of both at once\n",
      out);
}

// Cuts at the last separator of either kind: "a/b.exe" gives "a" and a bare "b.exe" gives ".". For
// "/b.exe" the slash itself is kept, since an empty result would no longer mean the root.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

}  // namespace

// Returns 2 for wrong usage, 1 when loading or extraction fails, and 0 otherwise. Arguments are
// handled from left to right, so --help ends the run only if nothing before it was refused, and
// the last of several -o options wins.
int RunUnpackCommand(int argc, char** argv) {
  std::string installer;
  std::string folder;
  bool sequential = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      PrintUnpackHelp(stdout);
      return 0;
    }
    if (arg == "-o" || arg == "--out") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "setupkit unpack: %s needs a folder\n", arg.c_str());
        return 2;
      }
      // Takes the next argument whatever it looks like, so a folder name may begin with '-'.
      folder = argv[++i];
    } else if (arg == "--sequential") {
      sequential = true;
    } else if (!arg.empty() && arg[0] == '-') {
      // An installer whose name begins with '-' ends up here as well; it has to be given with a
      // path, such as "./-x.exe".
      std::fprintf(stderr, "setupkit unpack: unknown option '%s'\n", arg.c_str());
      PrintUnpackHelp(stderr);
      return 2;
    } else if (installer.empty()) {
      installer = arg;
    } else {
      std::fprintf(stderr, "setupkit unpack: more than one installer given\n");
      return 2;
    }
  }
  // An empty string given as the installer also counts as none.
  if (installer.empty()) {
    PrintUnpackHelp(stderr);
    return 2;
  }
  if (folder.empty()) folder = FolderOf(installer);
  // A path exactly as long as the buffer is refused too, which leaves room for the terminating
  // null.
  if (folder.size() >= kBaseFolderBuffer) {
    std::fprintf(stderr, "setupkit unpack: %s: folder path too long\n", folder.c_str());
    return 1;
  }

  ExtractionReport report;
  Ticker ticker("unpacking " + installer);
  const bool ok = ExtractInstaller(installer.c_str(), folder.c_str(), sequential, report);
  ticker.Stop();
  // A load error means there is no dispatch result worth printing, so this returns before the loop
  // over the slots. The code doubles as the index into the message table.
  if (report.loadError != 0) {
    std::fprintf(stderr, "setupkit unpack: %s: %s\n", installer.c_str(),
                 ImageErrorMessages[report.loadError]);
    return 1;
  }
  // Reports every slot, so that the failure of one does not hide what became of the other. A
  // missing payload is only noted on standard output; the exit code comes from ExtractInstaller's
  // result, not from this loop.
  for (unsigned slot = 0; slot < kPayloadSlotCount; ++slot) {
    const PayloadSlot& s = kPayloadSlots[slot];
    const std::string target = folder + "/" + s.dataName;
    if (!report.dispatch.present[slot]) {
      std::printf("%-8s no payload\n", s.sectionName);
    } else if (report.dispatch.failed[slot]) {
      std::fprintf(stderr, "setupkit unpack: %s: slot %s into %s failed: %s (error %u)\n",
                   installer.c_str(), s.sectionName, target.c_str(),
                   platform::ErrorText(report.dispatch.error[slot]).c_str(),
                   static_cast<unsigned>(report.dispatch.error[slot]));
    } else {
      std::printf("%-8s extracted into %s\n", s.sectionName, target.c_str());
    }
  }
  return ok ? 0 : 1;
}

}  // namespace setupkit
