// The JSON report of `setupkit inspect`: one object, written as text for the tool to print.
#pragma once

#include <string>
#include <vector>

#include "peimage/ImageView.h"
#include "slotreport/SlotStream.h"

namespace slotreport {

// A section's 8-byte name up to its first NUL.
std::string SectionName(const pe::SectionHeader& header);

// A JSON string: names come from untrusted packages, so every byte outside printable
// ASCII is escaped (bytes above 0x7F as the code point of the same number).
std::string Json(const std::string& text);
// Json(text), or null for an empty text.
std::string JsonOrNull(const std::string& text);

// The whole report, ending in a newline: `image` null when the file is no sound image
// (then `fault` says why and nothing else is told); `identityJson` the value of the
// image's "identity" member, `signatureJson` that of its "signature" member.
std::string ReportJson(const peimage::ImageView* image, const std::string& identityJson,
                       const std::string& installer, const std::vector<SlotReport>& slots,
                       const std::string& fault, const std::string& signatureJson = "null");

}  // namespace slotreport
