// An installer's Authenticode signature as the tool checks it: present or not, what it
// claims, and whether the digest it signs is the file's own.
#pragma once

#include <string>

#include "authenticode/SignedData.h"
#include "peimage/ImageView.h"
#include "platform/byte_source.h"

namespace authenticode {

enum class SignatureVerdict {
  kNone,        // no certificate table
  kSound,       // the signed digest is the file's Authenticode digest
  kNotSound,    // malformed, or the file is not the one that was signed
  kNotChecked,  // well-formed, but signed with a digest the tool does not compute
};

struct SignatureCheck {
  SignatureVerdict verdict = SignatureVerdict::kNone;
  bool parsed = false;  // `claims` hold what the signature says
  SignatureClaims claims;
  std::string fault;  // why it is not sound or not checked
};

SignatureCheck CheckSignature(const peimage::ImageView& image, const platform::ByteSource& file);

// "sound", "not sound", "not checked" or "none".
const char* VerdictText(SignatureVerdict verdict);

}  // namespace authenticode
