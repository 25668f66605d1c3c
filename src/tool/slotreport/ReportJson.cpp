/*
 * Builds the report as one JSON text, appended piece by piece to a single string. ReportJson
 * writes the installer's verdict, the image with its sections, and then the slots, formatting
 * through Append and quoting free text through Json or JsonOrNull. The identity and signature
 * texts are inserted unquoted, so the caller must pass complete JSON values. Without an image the
 * report ends early but is still a complete document.
 */
#include "slotreport/ReportJson.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace slotreport {

namespace {

// printf to the end of `out`.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void Append(std::string& out, const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so a second pass needs its own copy, taken beforehand.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  // A negative count is a formatting error; out then stays as it was.
  if (n < 0) {
    va_end(again);
    return;
  }
  // The count leaves out the terminating zero: 511 characters still fit the small buffer, 512 need
  // the second pass.
  if (static_cast<std::size_t>(n) < sizeof(small)) {
    out.append(small, static_cast<std::size_t>(n));
  } else {
    // The extra character takes the zero that vsnprintf writes; it is not appended to out.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(&big[0], big.size(), format, again);
    out.append(big.data(), static_cast<std::size_t>(n));
  }
  va_end(again);
}

}  // namespace

std::string SectionName(const pe::SectionHeader& header) {
  // The header's name field has no terminator when all eight bytes are used, so the ninth byte
  // here stays zero.
  char name[9] = {};
  std::memcpy(name, header.Name, 8);
  return name;
}

// A JSON string: names come from untrusted packages, so every byte outside printable
// ASCII is escaped (bytes above 0x7F as the code point of the same number).
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Serves fields where an empty text means there is nothing to tell, so that readers see null and
// not "".
std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : Json(text); }

std::string ReportJson(const peimage::ImageView* image, const std::string& identityJson,
                       const std::string& installer, const std::vector<SlotReport>& slots,
                       const std::string& fault, const std::string& signatureJson) {
  std::string out;
  Append(out, "{\"installer\": %s, \"sound\": %s, \"fault\": %s,\n", Json(installer).c_str(),
         fault.empty() ? "true" : "false", JsonOrNull(fault).c_str());
  // Any slots passed in are left out here, as the list is written empty.
  if (image == nullptr) {
    Append(out, " \"image\": null, \"slots\": []}\n");
    return out;
  }
  Append(out,
         " \"image\": {\"format\": \"%s\", \"fileAlignment\": %" PRIu32
         ", \"sectionAlignment\": %" PRIu32 ", \"sections\": [",
         image->IsPe32Plus() ? "PE32+" : "PE32", image->FileAlignment(), image->SectionAlignment());
  // The comma goes before each element but the first, here and in the lists below, because JSON
  // allows none after the last.
  for (unsigned i = 0; i < image->NumberOfSections(); ++i) {
    const pe::SectionHeader& s = image->Section(i);
    Append(out,
           "%s\n   {\"name\": %s, \"rawOffset\": %" PRIu32 ", \"rawSize\": %" PRIu32
           ", \"address\": %" PRIu32 ", \"size\": %" PRIu32 "}",
           i == 0 ? "" : ",", Json(SectionName(s)).c_str(), s.PointerToRawData, s.SizeOfRawData,
           s.VirtualAddress, s.VirtualSize);
  }
  // The brace after the signature closes "image", so identity and signature are members of the
  // image object.
  Append(out, "],\n  \"identity\": %s,\n  \"signature\": %s},\n \"slots\": [", identityJson.c_str(),
         signatureJson.c_str());
  for (std::size_t n = 0; n < slots.size(); ++n) {
    const SlotReport& r = slots[n];
    // "sound" says only that no fault was recorded, so an absent slot without a fault reads as
    // sound too. The "present" under "checksums" stands for a nonzero number of checked files. The
    // slot pointer must be set even for an absent payload, as its names are written regardless.
    Append(out,
           "%s\n  {\"section\": %s, \"folder\": %s, \"present\": %s, \"sound\": %s, "
           "\"fault\": %s, \"notChecked\": %s,\n   \"checksums\": {\"present\": %s, "
           "\"verified\": %s, \"files\": %" PRIu32 "},\n   \"checks\": [",
           n == 0 ? "" : ",", Json(r.slot->sectionName).c_str(), Json(r.slot->dataName).c_str(),
           r.present ? "true" : "false", r.fault.empty() ? "true" : "false",
           JsonOrNull(r.fault).c_str(), JsonOrNull(r.notChecked).c_str(),
           r.checkedFiles != 0 ? "true" : "false", r.contentVerified ? "true" : "false",
           r.checkedFiles);
    for (std::size_t i = 0; i < r.checks.size(); ++i) {
      const CheckResult& c = r.checks[i];
      Append(out, "%s{\"check\": %s, \"ok\": %s, \"detail\": %s}", i == 0 ? "" : ", ",
             Json(c.name).c_str(), c.ok ? "true" : "false", Json(c.detail).c_str());
    }
    Append(out, "]");
    // Layout and entries are written only for a present slot without a fault. For other slots the
    // keys "package" and "entries" are missing altogether, not null.
    if (r.present && r.fault.empty()) {
      const package::PackageHeader& h = r.layout.header;
      Append(out,
             ",\n   \"package\": {\"size\": %" PRIu32 ", \"unpackedTotal\": %" PRIu32
             ", \"entryCount\": %" PRIu32 ", \"fileCount\": %" PRIu32 ", \"diskBytes\": %" PRIu64
             ", \"sharesData\": %s, \"chunks\": [",
             r.blobSize, h.unpackedTotal, h.entryCount, h.fileCount, r.diskBytes,
             FarBeyondUnpacked(r) ? "true" : "false");
      for (std::uint32_t k = 0; k < package::kChunkCount; ++k) {
        const package::ChunkRecord& c = r.layout.chunks[k];
        char props[2 * package::kPropsSize + 1];
        for (std::uint32_t b = 0; b < package::kPropsSize; ++b) {
          // Writes two digits and a zero, and the next round overwrites that zero: 5D 00 becomes
          // "5d00". The last zero lands in the array's extra byte.
          std::snprintf(props + 2 * b, 3, "%02x", c.props[b]);
        }
        Append(out,
               "%s{\"packedOffset\": %" PRIu32 ", \"packedSize\": %" PRIu32
               ", \"unpackedSize\": %" PRIu32 ", \"props\": \"%s\"}",
               k == 0 ? "" : ", ", c.packedOffset, c.packedSize, c.unpackedSize, props);
      }
      Append(out, "]},\n   \"entries\": [");
      for (std::size_t i = 0; i < r.entries.size(); ++i) {
        const EntryInfo& e = r.entries[i];
        Append(out, "%s\n    {\"name\": %s, \"folder\": %s, \"size\": %" PRIu32 "}",
               i == 0 ? "" : ",", Json(e.name).c_str(), e.isFile ? "false" : "true", e.size);
      }
      Append(out, "]");
    }
    Append(out, "}");
  }
  Append(out, "]}\n");
  return out;
}

}  // namespace slotreport
