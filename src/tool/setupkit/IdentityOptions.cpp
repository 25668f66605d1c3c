/*
 * Turns the identity options and an optional identity file into one branding::Identity and the
 * image edit that writes it. IdentityFromArguments merges both sources into a map keyed by option
 * name, options last so that they win, then checks the merged values and moves them into the
 * Identity. Translations and the default language travel apart from that map, because a non-empty
 * map is what brings in the version block strings. CheckIdentityOnStub can try the result on a
 * stub in memory, and IdentityEdit packs it into callbacks. Functions returning int give -1 to go
 * on, else an exit code.
 */
#include "setupkit/IdentityOptions.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "branding/IconFile.h"
#include "branding/IniLines.h"
#include "branding/VersionBlock.h"
#include "peimage/PeImage.h"
#include "platform/platform.h"
#include "platform/safe_files.h"

namespace setupkit {

namespace {

// The identity file's keys are the options' names; these set version block values.
struct StringKey {
  const char* option;
  const char* versionKey;
};
// A new text value needs a row here and one in kIdentityOptions. With the option alone, the
// identity file would refuse the key and the option's value would be checked but not written.
const StringKey kStringKeys[] = {{"company", "CompanyName"},
                                 {"product-name", "ProductName"},
                                 {"description", "FileDescription"},
                                 {"copyright", "LegalCopyright"},
                                 {"original-filename", "OriginalFilename"}};
// These keys each get their own handling in IdentityFromArguments instead of being copied to one
// version block string.
const char* const kOtherKeys[] = {"icon", "version", "elevation", "default-language"};
// The one key that may be given more than once, as its option may.
constexpr char kTranslationKey[] = "translation";
// Read by the signing step (SignOptions.cpp); the file's folder makes their paths whole.
const char* const kSigningKeys[] = {"sign-command", "sign-pkcs12", "sign-password-file",
                                    "sign-password-env", "sign-timestamp"};
// A subset of kSigningKeys: only these two are joined to the file's folder, so a relative path
// inside sign-command stays as written.
const char* const kSigningPathKeys[] = {"sign-pkcs12", "sign-password-file"};

// An icon file larger than this is refused before it is read.
constexpr std::uint64_t kMaxIconFile = 32u << 20;
// Limits are whole MiB because ReadSmallFile's message shifts them right by 20: 32u << 20 prints
// as 32, but 512 KiB would print as 0.
constexpr std::uint64_t kMaxIdentityFile = 1u << 20;
constexpr std::uint64_t kMaxTranslationFile = 1u << 20;

const char kTagHint[] = "a tag such as de-DE, or a bare language such as de";

bool IsPathKey(const std::string& key) {
  if (key == "icon" || key == kTranslationKey) return true;
  for (const char* k : kSigningPathKeys) {
    if (key == k) return true;
  }
  return false;
}

// Leaves out "translation", which the caller tests separately because it may repeat and goes to a
// list, not the map. "identity" is no key either, so one identity file cannot name another.
bool IsKey(const std::string& key) {
  for (const StringKey& k : kStringKeys) {
    if (key == k.option) return true;
  }
  for (const char* k : kOtherKeys) {
    if (key == k) return true;
  }
  return IsSigningKey(key);
}

// The whole of a regular file of at most `limit` bytes, a link followed to it (vendors keep
// release files as links); false with `error` set.
bool ReadSmallFile(const std::string& path, std::uint64_t limit, std::vector<std::uint8_t>& bytes,
                   std::string& error) {
  // Starting from kMissing means that a failed examination which leaves kind untouched is reported
  // as "no such file".
  platform::PathKind kind = platform::PathKind::kMissing;
  if (!platform::ExamineTarget(path.c_str(), kind) || kind != platform::PathKind::kFile) {
    error = kind == platform::PathKind::kMissing ? "no such file" : "not a regular file";
    return false;
  }
  platform::File file;
  std::uint64_t size = 0;
  // The size is taken from the opened file, so the limit and the buffer fit the file that is read,
  // even if the path changed after the check above.
  if (!file.OpenForReadShared(path.c_str()) || !file.Size(size)) {
    error = platform::ErrorText(platform::GetLastErrorCode());
    return false;
  }
  if (size > limit) {
    error = "larger than " + std::to_string(limit >> 20) + " MiB";
    return false;
  }
  bytes.assign(static_cast<std::size_t>(size), 0);
  std::uint32_t done = 0;
  while (done < size) {
    std::uint32_t got = 0;
    // A read may return fewer bytes than asked, so each round continues at done. The casts to 32
    // bits lose nothing, since size is at most the limit and the largest limit is 32 MiB.
    if (!file.Read(bytes.data() + done, static_cast<std::uint32_t>(size) - done, got)) {
      error = platform::ErrorText(platform::GetLastErrorCode());
      return false;
    }
    if (got == 0) break;
    done += got;
  }
  // If the file shrank while being read, the loop ended on a read of 0 bytes; this cuts off the
  // zero filling that was not overwritten.
  bytes.resize(done);
  return true;
}

// Keeps the slash so that a relative path can be appended directly: "conf/app.ini" gives "conf/",
// and "app.ini" gives an empty string, which leaves the path relative to the working folder.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Accepts both separators: "dist/Setup.exe" and "dist\Setup.exe" both give "Setup.exe".
std::string FileNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool IsSigningKey(const std::string& key) {
  for (const char* k : kSigningKeys) {
    if (key == k) return true;
  }
  return false;
}

bool ReadIdentityFile(const std::string& path, std::map<std::string, std::string>& values,
                      std::vector<std::string>& translations, std::string& error) {
  std::vector<std::uint8_t> bytes;
  if (!ReadSmallFile(path, kMaxIdentityFile, bytes, error)) return false;
  std::vector<branding::IniLine> lines;
  if (!branding::ReadIniLines(std::string(bytes.begin(), bytes.end()), "identity", lines, error)) {
    return false;
  }
  // Lines are taken by non-const reference because a relative path is made whole in place. The
  // first fault ends the reading, and entries stored before it stay in the output arguments.
  for (branding::IniLine& line : lines) {
    const std::string where = branding::LineLabel(line.number);
    const std::string& key = line.key;
    std::string& value = line.value;
    if (!IsKey(key) && key != kTranslationKey) {
      error = where + "unknown key \"" + key + "\"";
      return false;
    }
    if (key != kTranslationKey && values.count(key) != 0) {
      error = where + "\"" + key + "\" is given twice";
      return false;
    }
    // Tested before the folder is put in front, so the message concerns only what the file's line
    // holds.
    const std::string control = branding::ControlCharacterIn(value);
    if (!control.empty()) {
      error = where + "\"" + key + "\" holds the control character " + control;
      return false;
    }
    // The language number is only a check here, so that the message can name the line; the map
    // keeps the tag as text and IdentityFromArguments converts it again.
    std::uint16_t language = 0;
    if (key == "default-language" && !branding::LanguageOfTag(value, language)) {
      error = where + "unknown language tag \"" + value + "\" (" + kTagHint + ")";
      return false;
    }
    // With the file at /work/id.ini, "art/app.ico" becomes "/work/art/app.ico". An empty value
    // must stay empty: with the folder added it would pass the later test for empty values.
    if (IsPathKey(key) && !value.empty() && value[0] != '/') value = FolderOf(path) + value;
    if (key == kTranslationKey) {
      if (value.empty()) {
        error = where + "\"translation\" is empty";
        return false;
      }
      translations.push_back(value);
      continue;
    }
    values[key] = value;
  }
  // A file that sets nothing would make an installer with the stub's identity unnoticed.
  if (values.empty() && translations.empty()) {
    error = "sets nothing (no KEY = VALUE line)";
    return false;
  }
  return true;
}

namespace {

// The context must be the Identity that IdentityEdit stored, since the cast from void cannot check
// it.
platform::Result ApplyBeforePayload(peimage::PeImage& image, const void* context) {
  return branding::ApplyIdentity(image, *static_cast<const branding::Identity*>(context));
}

// A separate, later step because a PE checksum covers the whole image: a change made after it
// would leave the stored sum stale. It needs no context.
platform::Result ChecksumBeforeSave(peimage::PeImage& image, const void*) {
  return branding::UpdateCheckSum(image);
}

}  // namespace

// The names double as keys of the merged map, so they must match the spelling in kStringKeys and
// kOtherKeys. The header's extern declaration is what makes this const object visible to other
// sources.
const std::vector<OptionRule> kIdentityOptions = {{"icon", 0, true},
                                                  {"version", 0, true},
                                                  {"company", 0, true},
                                                  {"product-name", 0, true},
                                                  {"description", 0, true},
                                                  {"copyright", 0, true},
                                                  {"original-filename", 0, true},
                                                  {"elevation", 0, true},
                                                  {"translation", 0, true},
                                                  {"default-language", 0, true},
                                                  {"identity", 0, true}};

// Written by hand, not built from the tables above, so a changed option, default or limit must be
// changed here too.
const char kIdentityUsage[] =
    "The installer's identity (without these the stub's own icon, version block and\n"
    "manifest stay, byte for byte):\n"
    "  --icon FILE.ico          the installer's icon: every image of the file\n"
    "  --version X.Y.Z[.W]      file and product version (numbers up to 65535)\n"
    "  --company TEXT           CompanyName\n"
    "  --product-name TEXT      ProductName\n"
    "  --description TEXT       FileDescription\n"
    "  --copyright TEXT         LegalCopyright\n"
    "  --original-filename NAME OriginalFilename (default: the output's file name)\n"
    "  --elevation LEVEL        asInvoker (the stub's), highestAvailable or\n"
    "                           requireAdministrator\n"
    "  --translation FILE       the stub's texts in one language (repeatable): a UTF-8\n"
    "                           file of \"language = TAG\" and \"KEY = text\" lines, \\n a\n"
    "                           line break; translations replace the stub's, and a\n"
    "                           text left out is the default language's, else English\n"
    "  --default-language TAG   the translation shown to users of other languages\n"
    "                           (default: the built-in English)\n"
    "  --identity FILE          any of the above and the signing options from an INI\n"
    "                           file: an [identity] section with KEY = VALUE lines, keys\n"
    "                           named as the options (options given as well win;\n"
    "                           \"translation\" may be given more than once)\n"
    "A TAG is a language tag such as de-DE, fr-CA or ja-JP, or a bare language such as\n"
    "de for any region. Translations of the built-in texts to start from come with the\n"
    "tool, in /usr/share/setupkit/translations when it is installed from its package.\n";

namespace {

// Reads, checks and resolves the translation files; on a fault prints it and returns the
// exit code, else -1.
int ReadTranslations(const char* command, const std::vector<std::string>& paths,
                     std::uint16_t defaultLanguage, bool quiet, branding::Identity& identity) {
  // Sized up front so that translations[i] belongs to paths[i]; ResolveTranslations receives both
  // lists in the same order.
  std::vector<branding::Translation> translations(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    // Only an option can bring an empty path this far, as ReadIdentityFile refuses one in the
    // file; hence the usage error.
    if (paths[i].empty()) {
      std::fprintf(stderr, "setupkit %s: --translation is empty\n", command);
      return kExitUsage;
    }
    if (!ReadSmallFile(paths[i], kMaxTranslationFile, bytes, error) ||
        !branding::ParseTranslationFile(std::string(bytes.begin(), bytes.end()), translations[i],
                                        error)) {
      std::fprintf(stderr, "setupkit %s: translation %s: %s\n", command, paths[i].c_str(),
                   error.c_str());
      return kExitFailed;
    }
  }
  std::vector<std::string> notes;
  std::string error;
  // Runs once all files are parsed, because it works on the whole set together with the default
  // language.
  if (!branding::ResolveTranslations(translations, paths, defaultLanguage, notes, error)) {
    std::fprintf(stderr, "setupkit %s: %s\n", command, error.c_str());
    return kExitFailed;
  }
  for (const std::string& note : notes) {
    // Quiet drops the notes only; faults are still printed.
    if (!quiet) std::fprintf(stderr, "setupkit %s: note: translation %s\n", command, note.c_str());
  }
  // Assigned only after every check has passed, so a fault leaves no half-read set in the
  // identity.
  identity.translations = std::move(translations);
  identity.defaultLanguage = defaultLanguage;
  return -1;
}

}  // namespace

int IdentityFromArguments(const Arguments& args, const char* command, const std::string& out,
                          bool quiet, branding::Identity& identity) {
  // Clears whatever the caller's object held, since the strings below are appended.
  identity = branding::Identity();
  std::map<std::string, std::string> values;
  std::vector<std::string> translations;
  if (const std::string* file = args.Value("identity")) {
    std::string error;
    if (!ReadIdentityFile(*file, values, translations, error)) {
      std::fprintf(stderr, "setupkit %s: identity file %s: %s\n", command, file->c_str(),
                   error.c_str());
      return kExitFailed;
    }
    // Left in, the signing keys would keep the map non-empty, and a file holding nothing else
    // would still give the installer an OriginalFilename and InternalName.
    for (const char* k : kSigningKeys) values.erase(k);
  }
  // Translations given as options replace the file's; each language's text is no version
  // block value, so they are kept apart from those.
  if (args.Has("translation")) translations = args.Values("translation");
  // The index operator adds an empty entry when the key is absent; the erase removes it either
  // way, so the values.empty() test below still tells whether anything was given.
  std::string defaultTag = values["default-language"];
  values.erase("default-language");
  if (const std::string* tag = args.Value("default-language")) defaultTag = *tag;
  std::uint16_t defaultLanguage = 0;
  if (!defaultTag.empty() && !branding::LanguageOfTag(defaultTag, defaultLanguage)) {
    std::fprintf(stderr, "setupkit %s: --default-language %s: unknown language tag (%s)\n", command,
                 defaultTag.c_str(), kTagHint);
    return kExitUsage;
  }
  // An empty option overrides the file's tag and skips the check above, so it is caught here; with
  // no option an empty tag simply means no default was chosen.
  if (args.Has("default-language") && defaultTag.empty()) {
    std::fprintf(stderr, "setupkit %s: --default-language is empty\n", command);
    return kExitUsage;
  }
  // A default language without any translation goes through as well, so that ResolveTranslations
  // can judge it against the empty list.
  if (!translations.empty() || defaultLanguage != 0) {
    const int read = ReadTranslations(command, translations, defaultLanguage, quiet, identity);
    if (read >= 0) return read;
  }
  // Copies options over the file's values. The three skipped names are not map values: "identity"
  // names the file itself, and the other two were handled above.
  for (const OptionRule& rule : kIdentityOptions) {
    const std::string* value = args.Value(rule.longName);
    if (value != nullptr && std::strcmp(rule.longName, "identity") != 0 &&
        std::strcmp(rule.longName, "translation") != 0 &&
        std::strcmp(rule.longName, "default-language") != 0) {
      values[rule.longName] = *value;
    }
  }
  // With translations alone the work ends here, and no version block string is added.
  if (values.empty()) return -1;
  // Values from the file and from options are checked alike and both named with "--". The control
  // character test repeats the file's, because options have not been through it.
  for (const auto& v : values) {
    if (v.second.empty()) {
      std::fprintf(stderr, "setupkit %s: --%s is empty\n", command, v.first.c_str());
      return kExitUsage;
    }
    // Only the conversion's success matters; the result is dropped.
    std::u16string unused;
    if (!branding::Utf8ToUtf16(v.second, unused)) {
      std::fprintf(stderr, "setupkit %s: --%s is not UTF-8 text\n", command, v.first.c_str());
      return kExitUsage;
    }
    const std::string control = branding::ControlCharacterIn(v.second);
    if (!control.empty()) {
      std::fprintf(stderr, "setupkit %s: --%s holds the control character %s\n", command,
                   v.first.c_str(), control.c_str());
      return kExitUsage;
    }
  }
  const auto found = values.find("version");
  if (found != values.end()) {
    if (!branding::ParseVersionText(found->second, identity.version)) {
      std::fprintf(stderr,
                   "setupkit %s: --version %s: expected X.Y.Z or X.Y.Z.W, each a number from "
                   "0 to 65535\n",
                   command, found->second.c_str());
      return kExitUsage;
    }
    identity.hasVersion = true;
    // For "1.2.3" both strings keep the text as typed, while identity.version holds the parsed
    // numbers.
    identity.strings.emplace_back("FileVersion", found->second);
    identity.strings.emplace_back("ProductVersion", found->second);
  }
  const auto elevation = values.find("elevation");
  if (elevation != values.end()) {
    if (!branding::IsElevationLevel(elevation->second)) {
      std::fprintf(stderr,
                   "setupkit %s: --elevation %s: expected asInvoker, highestAvailable or "
                   "requireAdministrator\n",
                   command, elevation->second.c_str());
      return kExitUsage;
    }
    identity.elevation = elevation->second;
  }
  const auto icon = values.find("icon");
  if (icon != values.end()) {
    std::string error;
    // The identity keeps the file's raw bytes; the images parsed from them below serve only to
    // find a fault early.
    if (!ReadSmallFile(icon->second, kMaxIconFile, identity.icon, error)) {
      std::fprintf(stderr, "setupkit %s: icon %s: %s\n", command, icon->second.c_str(),
                   error.c_str());
      return kExitFailed;
    }
    std::vector<branding::IconImage> images;
    const platform::Result parsed = branding::ParseIconFile(
        platform::ByteView(identity.icon.data(), identity.icon.size()), images);
    if (!parsed) {
      std::fprintf(stderr, "setupkit %s: icon %s: %s\n", command, icon->second.c_str(),
                   parsed.what());
      return kExitFailed;
    }
  }
  // Applies even when only an elevation was given: an output of dist/Setup.exe yields "Setup.exe".
  if (values.count("original-filename") == 0) values["original-filename"] = FileNameOf(out);
  for (const StringKey& k : kStringKeys) {
    const auto value = values.find(k.option);
    if (value != values.end()) identity.strings.emplace_back(k.versionKey, value->second);
  }
  // The stub's internal name would give it away: the original file name without its
  // extension replaces it.
  const std::string& original = values["original-filename"];
  // Cuts at the last dot: "Setup.1.2.exe" gives "Setup.1.2". Without a dot rfind returns npos and
  // substr keeps the whole name.
  identity.strings.emplace_back("InternalName", original.substr(0, original.rfind('.')));
  return -1;
}

// Applies the identity to an image held in memory and drops it without saving, so the stub file is
// not changed.
int CheckIdentityOnStub(const char* command, const std::string& stub, const std::string& out,
                        const branding::Identity& identity) {
  if (identity.Empty()) return -1;
  peimage::PeImage image;
  if (!image.Load(stub.c_str())) return -1;
  const platform::Result applied = branding::ApplyIdentity(image, identity);
  if (!applied) {
    std::fprintf(stderr, "setupkit %s: cannot give %s the identity (on the stub %s): %s\n", command,
                 out.c_str(), stub.c_str(), applied.what());
    return kExitFailed;
  }
  return -1;
}

// The edit holds a bare pointer to the identity, not a copy, so a temporary must not be passed.
payload::ImageEdit IdentityEdit(const branding::Identity& identity) {
  payload::ImageEdit edit;
  edit.beforePayload = ApplyBeforePayload;
  edit.beforeSave = ChecksumBeforeSave;
  edit.context = &identity;
  return edit;
}

}  // namespace setupkit
