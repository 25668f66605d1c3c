/*
 * Words the result of a signature check in three forms: report lines, a JSON value and a one-line
 * summary. The functions read the SignatureCheck they are given and share no state. The two report
 * forms stop early for an unsigned image and add the signer's claims only when check.parsed is
 * set.
 */
#include "setupkit/SignatureReport.h"

#include <cstdio>

#include "setupkit/IdentityReport.h"

namespace setupkit {

namespace {

std::string TimeOrNone(const std::string& time) { return time.empty() ? "none" : time; }

// The null goes out bare, as a JSON literal; JsonText supplies the quotes for real text.
std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : JsonText(text); }

}  // namespace

void PrintSignatureText(const authenticode::SignatureCheck& check) {
  using authenticode::SignatureVerdict;
  if (check.verdict == SignatureVerdict::kNone) {
    std::printf("  signature: none\n");
    return;
  }
  if (check.fault.empty()) {
    std::printf("  signature: %s\n", authenticode::VerdictText(check.verdict));
  } else {
    std::printf("  signature: %s: %s\n", authenticode::VerdictText(check.verdict),
                check.fault.c_str());
  }
  // Without a parsed signature there are no claims to show, so the report ends with the verdict.
  if (!check.parsed) return;
  const authenticode::SignatureClaims& c = check.claims;
  std::printf("    signer: %s\n    issuer: %s\n", c.subject.c_str(), c.issuer.c_str());
  // Verdicts other than sound and not sound say nothing about the digest, hence the third wording.
  std::printf("    digest: %s, %s\n", c.digestAlgorithm.c_str(),
              check.verdict == SignatureVerdict::kSound      ? "matches the file"
              : check.verdict == SignatureVerdict::kNotSound ? "does not match the file"
                                                             : "not computed");
  std::printf("    signing time (the signer's clock): %s\n", TimeOrNone(c.signingTime).c_str());
  std::printf("    time-stamp: %s\n", TimeOrNone(c.timeStamp).c_str());
}

std::string SignatureJson(const authenticode::SignatureCheck& check) {
  using authenticode::SignatureVerdict;
  if (check.verdict == SignatureVerdict::kNone) return "null";
  // Later members bring their own leading comma, so the object closes properly with or without the
  // claims.
  std::string out =
      "{\"verdict\": " + JsonText(authenticode::VerdictText(check.verdict)) +
      ", \"sound\": " + (check.verdict == SignatureVerdict::kSound ? "true" : "false") +
      ", \"fault\": " + JsonOrNull(check.fault);
  if (check.parsed) {
    const authenticode::SignatureClaims& c = check.claims;
    // The same three cases as in the text report, with null for a digest that was not computed.
    const char* matches = check.verdict == SignatureVerdict::kSound      ? "true"
                          : check.verdict == SignatureVerdict::kNotSound ? "false"
                                                                         : "null";
    out += ", \"subject\": " + JsonText(c.subject) + ", \"issuer\": " + JsonText(c.issuer) +
           ", \"digestAlgorithm\": " + JsonText(c.digestAlgorithm) +
           ", \"digestMatches\": " + matches + ", \"signingTime\": " + JsonOrNull(c.signingTime) +
           ", \"timeStamp\": " + JsonOrNull(c.timeStamp);
  }
  return out + "}";
}

// Looks at neither the verdict nor check.parsed, so call it only for a check whose claims are
// filled in; CheckSignedOutput does so after a sound verdict.
void PrintSignatureLine(const char* label, const authenticode::SignatureCheck& check) {
  const authenticode::SignatureClaims& c = check.claims;
  // The temporary time-stamp string lives until the printf call has ended, so its c_str() stays
  // valid.
  std::printf("%s: %s, issued by %s, %s, %s\n", label, c.subject.c_str(), c.issuer.c_str(),
              c.digestAlgorithm.c_str(),
              c.timeStamp.empty() ? "no time-stamp" : ("time-stamp " + c.timeStamp).c_str());
}

}  // namespace setupkit
