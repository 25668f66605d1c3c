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

// The package library's sequential holder under inspect's limits: its structure limit
// leaves room for the files' check state, and each check is recorded in the report.
class SlotStream : public package::SequentialStream {
 public:
  // `progress` may be null.
  SlotStream(SlotReport& report, Progress* progress)
      : package::SequentialStream(0xFFFFFFFFu, 0), report_(report), tap_(*this, progress) {}
  ~SlotStream() { tap_.Clear(); }
  SlotStream(const SlotStream&) = delete;
  SlotStream& operator=(const SlotStream&) = delete;

  package::PackageFault Reserve(const package::PackageReader& reader) override;
  void DecodeChunks(const package::PackageReader& reader,
                    package::PackageFault (&faults)[package::kChunkCount]) override;
  // The files' checks were fed as the chunks went by.
  package::PackageFault CheckContent(const package::PackageReader& reader) override;
  void Checked(package::ReadStep step, std::uint32_t chunk, package::PackageFault fault) override;

 private:
  // Shows how far the decoding has come as the pieces go by.
  class ProgressTap {
   public:
    ProgressTap(const SlotStream& stream, Progress* progress)
        : stream_(stream), progress_(progress) {}
    void Start(const char* sectionName, std::uint32_t total);
    bool Take(const std::uint8_t* data, std::size_t size);
    void Clear();

   private:
    const SlotStream& stream_;
    Progress* progress_;
    const char* sectionName_ = nullptr;
    std::uint32_t total_ = 0;
    bool shown_ = false;
    unsigned lastPercent_ = 0;
  };

  package::PackageFault NotChecked(const std::string& why);
  package::PackageFault NamesOverLimit();
  std::string ContentDetail(package::PackageFault fault) const;

  SlotReport& report_;
  ProgressTap tap_;
  package::DecodedSink toTap_{tap_};
};

}  // namespace slotreport
