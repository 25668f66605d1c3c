// What `setupkit inspect` finds in one payload slot, and its side of the package reader:
// the chunks decoded one after the other in pieces through a bounded window, keeping only
// the entry table and the bytes of the names that the table's checks read, in merged
// windows; each check the reader makes is recorded in the slot's report. A limit of
// inspect's stops the reading as not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "package/ContentCheck.h"
#include "package/PackageFormat.h"
#include "package/PackageReader.h"
#include "payload/Slots.h"
#include "platform/byte_view.h"

namespace slotreport {

// Memory bounds: each chunk is decoded through a window of its dictionary size (the
// packer's 16 MiB) and no more than this, and the entry table, the names that are kept
// and the files' check state add up to no more than the second.
constexpr std::uint64_t kWindowLimit = 64u << 20;
constexpr std::uint64_t kKeptLimit = 64u << 20;

struct CheckResult {
  std::string name;
  std::string detail;  // what it found, or the fault
  bool ok;
};

struct EntryInfo {
  std::string name;
  bool isFile;
  std::uint32_t size;
};

struct SlotReport {
  const payload::PayloadSlot* slot = nullptr;
  bool present = false;
  std::uint32_t blobSize = 0;
  package::PackageLayout layout{};
  std::vector<CheckResult> checks;
  std::vector<EntryInfo> entries;
  std::uint64_t diskBytes = 0;     // the files' sizes added up
  std::string notChecked;          // why a package beyond inspect's limits was not judged
  std::uint32_t checkedFiles = 0;  // files that carry a checksum
  bool contentVerified = false;    // every one of them matched
  std::string fault;               // empty when the slot's package is sound
  bool hasSetupProgram = false;    // the setup program at the package's top
};

// Entries may share data; a package made by the packer never writes more than its stream
// holds.
bool FarBeyondUnpacked(const SlotReport& r);

// Told how far the decoding of a slot's package has come, for a progress line.
class Progress {
 public:
  virtual void Show(const char* sectionName, unsigned percent) = 0;
  virtual void Clear(const char* sectionName) = 0;

 protected:
  ~Progress() = default;
};

class SlotStream : public package::StreamHolder {
 public:
  // `progress` may be null.
  SlotStream(SlotReport& report, Progress* progress) : report_(report), progress_(progress) {}
  ~SlotStream() { ClearProgress(); }
  SlotStream(const SlotStream&) = delete;
  SlotStream& operator=(const SlotStream&) = delete;

  package::PackageFault Reserve(const package::PackageReader& reader) override;
  void DecodeChunks(const package::PackageReader& reader,
                    package::PackageFault (&faults)[package::kChunkCount]) override;
  // The files' checks were fed as the chunks went by.
  package::PackageFault CheckContent(const package::PackageReader& reader) override;
  platform::ByteView Table() const override;
  // The kept bytes from the entry's nameOffset to the end of their merged window, which
  // holds the whole name window of the table's checks.
  platform::ByteView NameWindow(const package::EntryRecord& entry) const override;
  void Checked(package::ReadStep step, std::uint32_t chunk, package::PackageFault fault) override;

 private:
  struct Window {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t kept;  // offset in names_
  };

  void ClearProgress();
  package::PackageFault NotChecked(const std::string& why);
  package::PackageFault NamesOverLimit();
  std::string ContentDetail(package::PackageFault fault) const;
  void PrepareContent(const package::PackageReader& reader);
  void FeedContent(std::uint64_t at, const std::uint8_t* data, std::size_t size);
  static bool Take(void* context, const std::uint8_t* data, std::size_t size);
  bool Keep(const std::uint8_t* data, std::size_t size);
  bool PrepareNames();
  void CopyNames(std::uint64_t at, const std::uint8_t* data, std::size_t size);
  void ShowProgress();

  SlotReport& report_;
  Progress* progress_;
  const package::PackageReader* reader_ = nullptr;
  std::uint32_t chunk_ = 0;
  bool contentReady_ = false;
  package::PackageFault contentFault_ = package::PackageFault::kNone;
  package::ContentCheck content_;
  std::uint32_t total_ = 0;
  std::uint32_t entryCount_ = 0;
  std::uint64_t tableBytes_ = 0;
  std::uint64_t stateBytes_ = 0;  // the files' checks at most
  bool showProgress_ = false;
  bool shown_ = false;
  unsigned lastPercent_ = 0;
  std::uint64_t position_ = 0;
  bool namesReady_ = false;
  bool overLimit_ = false;
  std::vector<std::uint8_t> table_;
  std::vector<Window> windows_;
  std::vector<std::uint8_t> names_;
};

}  // namespace slotreport
