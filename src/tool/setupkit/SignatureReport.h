// What `setupkit inspect` tells of an installer's signature, as text lines or as a JSON
// member, and the one line `make` and `build` print after signing.
#pragma once

#include <string>

#include "authenticode/Signature.h"

namespace setupkit {

// The "  signature:" lines of the text report.
void PrintSignatureText(const authenticode::SignatureCheck& check);
// The JSON value of the report's "signature" member: null for an unsigned image.
std::string SignatureJson(const authenticode::SignatureCheck& check);
// "LABEL: SUBJECT, issued by ISSUER, sha256, time-stamp ..." on standard output.
void PrintSignatureLine(const char* label, const authenticode::SignatureCheck& check);

}  // namespace setupkit
