// The listing: a folder's tree in the order the package holds it, every name checked
// against what Windows and the format can hold.
#include <algorithm>
#include <cstring>

#include "PackerSupport.h"
#include "packer/Packer.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace packer {

namespace {

#ifdef _WIN32
constexpr char kNativeSeparator = '\\';
#else
constexpr char kNativeSeparator = '/';
#endif

// Gives the path used to open a file on the packing machine, so it takes that machine's separator;
// entry names are built apart from it and use a backslash on either platform. A folder given with
// its separator already at the end, such as a root, doesn't get a second one.
std::string JoinPath(const std::string& folder, const std::string& name) {
  if (platform::EndsWithSeparator(folder.c_str())) return folder + name;
  return folder + kNativeSeparator + name;
}

// Siblings in ascending order of their upper-cased names, character by character.
int CompareUpper(const std::string& a, const std::string& b) {
  // Only the common length is compared here. When one name is the start of the other, the sizes
  // decide: "AB" sorts before "abc".
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(Upper(a[i]));
    const auto cb = static_cast<unsigned char>(Upper(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// ASCII only, and nothing Windows cannot hold in a file name or the format uses itself.
const char* NameProblem(const std::string& name) {
  for (const char c : name) {
    // Where char is signed, a byte of 0x80 or more is negative and would pass the ASCII test
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return "a package cannot carry this name (not ASCII)";
    if (u < 0x20 || u == 0x7F) return "a package cannot carry this name (control character)";
    if (c == ':') return "a package cannot carry this name (colon)";
    // strchr also matches the terminating zero of its list, but a zero byte has already returned
    // as a control character.
    if (std::strchr("\\/*?\"<>|", c) != nullptr) {
      return "a package cannot carry this name (character not allowed in file names)";
    }
  }
  return nullptr;
}

// Appends the tree below sourcePath depth first, each folder's own entry ahead of its contents.
// The prefix is empty at the top and otherwise a folder's entry name with its closing backslash.
// The first failure ends the whole walk, and entries then keeps what was gathered so far.
Result CollectFolder(const std::string& sourcePath, const std::string& prefix,
                     const platform::FileIdentity& expected, std::vector<PackEntry>& entries,
                     FailureRecord& record) {
  std::vector<platform::FolderItem> items;
  platform::FileIdentity listed;
  if (!platform::ListFolder(sourcePath.c_str(), items, &listed)) {
    return Fail(platform::GetLastErrorCode() == platform::kErrorStoppedOnSymlink
                    ? Refused("folder replaced by a symbolic link while packing")
                    : platform::LastErrorResult("cannot read the folder"),
                record, sourcePath);
  }
  // The identity was noted when the parent was listed; comparing it with that of the folder just
  // listed catches a folder swapped in between the two steps.
  if (!platform::SameFile(listed, expected)) {
    return Fail(Refused("folder replaced while packing"), record, sourcePath);
  }
  // The order must not depend on how the system lists a folder, so names equal but for case fall
  // back to their exact bytes. This also puts such names side by side, which the check against the
  // previous item relies on.
  std::sort(items.begin(), items.end(),
            [](const platform::FolderItem& a, const platform::FolderItem& b) {
              const int c = CompareUpper(a.name, b.name);
              return c != 0 ? c < 0 : a.name < b.name;
            });
  for (std::size_t i = 0; i < items.size(); ++i) {
    const platform::FolderItem& item = items[i];
    const std::string path = JoinPath(sourcePath, item.name);
    if (i > 0 && CompareUpper(items[i - 1].name, item.name) == 0) {
      return Fail(Refused("names that differ only in case cannot both be unpacked on Windows"),
                  record, path);
    }
    if (const char* problem = NameProblem(item.name)) return Fail(Refused(problem), record, path);
    // Links are refused rather than followed: following one could pull in files from
    // outside the tree, repeat a subtree or loop, and the package would not show the tree.
    if (item.kind == platform::FolderItemKind::kLink) {
      return Fail(Refused("symbolic links are not packed"), record, path);
    }
    if (item.kind == platform::FolderItemKind::kOther) {
      return Fail(Refused("neither a file nor a folder"), record, path);
    }
    const bool isFile = item.kind == platform::FolderItemKind::kFile;
    std::string name = prefix + item.name;
    // The backslash marks the entry as a folder and makes its name the prefix for its children:
    // "data" becomes "data\", and a file in it "data\a.txt".
    if (!isFile) name += '\\';
    static_assert(kMaxNameLength == 1023, "the refusal names the limit");
    // The limit covers the full entry name with its prefix, so a folder has room for 1022
    // characters before its closing backslash.
    if (name.size() > kMaxNameLength) {
      return Fail(Refused("a package cannot carry this name (longer than 1023 characters)"), record,
                  path);
    }
    // A folder's size must be zero, because the layout adds up the sizes of all entries, folders
    // included.
    entries.push_back(PackEntry{name, path, isFile, isFile ? item.size : 0, item.identity});
    if (!isFile) {
      const Result collected = CollectFolder(path, name, item.identity, entries, record);
      if (!collected) return collected;
    }
  }
  return platform::Success();
}

}  // namespace

Result CollectEntries(const std::string& sourceFolder, std::vector<PackEntry>& entries,
                      FailureRecord& record) {
  entries.clear();
  if (!platform::IsFolder(sourceFolder.c_str())) {
    return Fail(Refused("not a folder"), record, sourceFolder);
  }
  return CollectFolder(sourceFolder, std::string(), platform::FileIdentity{}, entries, record);
}

}  // namespace packer
