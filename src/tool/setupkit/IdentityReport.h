// What `setupkit inspect` tells of an installer's identity: version values, elevation,
// icon sizes and the languages of the stub's texts, as text lines or as a JSON member.
#pragma once

#include <string>

#include "peimage/ImageView.h"
#include "platform/byte_source.h"

namespace setupkit {

// Prints the "  identity:" lines of the text report.
void PrintIdentityText(const peimage::ImageView& image, const platform::ByteSource& file);
// A JSON string of UTF-8 text (other bytes as U+FFFD): everything outside printable ASCII
// escaped as UTF-16 units.
std::string JsonText(const std::string& text);
// The JSON value of the report's "identity" member: null for an image without resources.
std::string IdentityJson(const peimage::ImageView& image, const platform::ByteSource& file);

}  // namespace setupkit
