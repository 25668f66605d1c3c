// An installer's identity: its icon, version block and manifest elevation, written into
// a stub image as a new resource section, and read back from a finished installer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "branding/IconFile.h"
#include "branding/Translations.h"
#include "peimage/ImageView.h"
#include "peimage/PeImage.h"
#include "platform/byte_source.h"
#include "platform/byte_view.h"
#include "platform/result.h"

namespace branding {

// The section that holds the rewritten resources; the stub's own section keeps its bytes
// under a name of its own, so that no reader that looks by name finds the old identity.
constexpr char kResourceSectionName[] = ".rsrc";
constexpr char kStubResourceSectionName[] = ".rsrc0";

// What to change; everything left empty stays as the stub has it.
struct Identity {
  std::vector<std::uint8_t> icon;  // the bytes of an .ico file
  bool hasVersion = false;
  std::uint16_t version[4] = {0, 0, 0, 0};
  // Version block values by key ("CompanyName", ...), UTF-8.
  std::vector<std::pair<std::string, std::string>> strings;
  std::string elevation;  // "asInvoker", "highestAvailable" or "requireAdministrator"
  // The stub's texts by language, each language once, the fallbacks filled in: when any
  // is given they replace every table and default language the stub had; when none is,
  // the stub's stay as they are.
  std::vector<Translation> translations;
  std::uint16_t defaultLanguage = 0;  // one of the translations' languages, or 0

  bool Empty() const {
    return icon.empty() && !hasVersion && strings.empty() && elevation.empty() &&
           translations.empty() && defaultLanguage == 0;
  }
};

bool IsElevationLevel(const std::string& level);

// Reads the image's resources, changes what `identity` names, and appends the new tree as
// a section of its own with the resource directory pointing at it; the stub's code and
// other sections are not touched. Nothing of the image changes on failure, which is
// kErrorInvalidData for a stub without sound resources or manifest, for a bad icon file or
// for translations that inspect would call unsound (a language twice, a text with a
// fault, a default language without a translation), kErrorInsufficientBuffer for values
// too long for the version block, or a refusal of PeImage::CheckNewSection.
platform::Result ApplyIdentity(peimage::PeImage& image, const Identity& identity);

// The PE checksum of a laid-out file whose checksum field lies at `checkSumOffset`.
std::uint32_t ImageCheckSum(platform::ByteView file, std::uint32_t checkSumOffset);
// Sets the image's checksum field to the checksum of the file Save would write, read a
// piece at a time (PeImage::Write's failures).
platform::Result UpdateCheckSum(peimage::PeImage& image);

// What an installer says about itself.
struct IdentityReport {
  bool hasResources = false;
  bool hasVersion = false;
  std::uint16_t fileVersion[4] = {0, 0, 0, 0};
  std::uint16_t productVersion[4] = {0, 0, 0, 0};
  std::vector<std::pair<std::string, std::string>> strings;  // UTF-8
  std::string elevation;                                     // empty without a manifest
  std::vector<IconEntry> icons;                              // the main icon group's images
  // The translation tables, in the tree's order (by language id), with the number of
  // texts each gives (the others are the built-in English).
  struct Language {
    std::uint16_t language = 0;
    unsigned texts = 0;
  };
  std::vector<Language> languages;
  bool hasDefaultLanguage = false;
  std::uint16_t defaultLanguage = 0;
  // What ReadIdentity found unsound, where it has more to say than its result's text
  // (which translation, which text).
  std::string fault;
};

// The fault of a failed ReadIdentity: the report's detail, or the result's text.
inline std::string IdentityFault(const platform::Result& read, const IdentityReport& report) {
  return report.fault.empty() ? std::string(read.what()) : report.fault;
}

// The largest resource section ReadIdentity reads into memory; a stub's resources (its
// manifest, version block and icons) are a few hundred KiB at most.
constexpr std::uint64_t kMaxResourceSectionBytes = 16u << 20;

// Reads the identity of an image parsed from `file`, reading only its resource section;
// a failure names what is not sound (a translation table cut short or with a text the
// tool would refuse, a default language without a table), or which read failed.
platform::Result ReadIdentity(const peimage::ImageView& image, const platform::ByteSource& file,
                              IdentityReport& report);

}  // namespace branding
