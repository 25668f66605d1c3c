/*
 * Exercises the shortcut repair and the search for files by extension on real files in scratch
 * folders. The repair tests write a link through the shell, let RepairShortcutFile change the file
 * in place, then load it again through the same helper, or compare raw bytes and write time where
 * nothing may change. COM has to be initialized before the helper creates a link object, so those
 * tests open a ComScope first. The search tests lay out small folder trees and compare the
 * collected paths, allowing for a listing order that is not fixed.
 */
#include <gtest/gtest.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "postinstall/ShortcutRepair.h"
#include "test_support/CaseNames.h"
#include "test_support/ScratchFolder.h"

namespace {

using postinstall::CollectFilesByExtension;
using postinstall::RepairShortcutFile;

using test_support::ScratchFolder;

struct Link {
  std::string target;
  std::string workingFolder;
  std::string icon;
  int iconIndex = 0;
  std::string arguments;
  std::string description;
  // Compares every field, so a repair that changes something beyond the expected values fails the
  // test.
  bool operator==(const Link& o) const {
    return target == o.target && workingFolder == o.workingFolder && icon == o.icon &&
           iconIndex == o.iconIndex && arguments == o.arguments && description == o.description;
  }
};

// Lets gtest print both links readably when EXPECT_EQ fails, instead of dumping their bytes.
std::ostream& operator<<(std::ostream& out, const Link& l) {
  return out << "{" << l.target << " | " << l.workingFolder << " | " << l.icon << "," << l.iconIndex
             << " | " << l.arguments << " | " << l.description << "}";
}

// Pairs CoInitialize with CoUninitialize on the test's thread. Declare it ahead of the code that
// uses COM, so that it is destroyed after every interface pointer has been released.
class ComScope {
 public:
  ComScope() { CoInitialize(nullptr); }
  ~ComScope() { CoUninitialize(); }
};

// Writes or reads a shortcut through the shell's own link object.
bool WithLink(const std::string& path, bool save, Link& link) {
  IShellLinkA* shell = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                              reinterpret_cast<void**>(&shell)))) {
    return false;
  }
  IPersistFile* file = nullptr;
  // The same object offers both interfaces: IShellLinkA holds the fields, IPersistFile moves them
  // to and from disk. Each pointer owns its own reference and needs its own Release.
  bool ok = SUCCEEDED(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)));
  // Copies each char into one wchar_t, which suits ASCII paths; IPersistFile accepts wide names
  // only.
  const std::wstring wide(path.begin(), path.end());
  if (ok && save) {
    shell->SetPath(link.target.c_str());
    // Empty fields are left unset, so a case can describe a link without a working folder or icon.
    // An icon index is therefore written only together with an icon path.
    if (!link.workingFolder.empty()) shell->SetWorkingDirectory(link.workingFolder.c_str());
    if (!link.icon.empty()) shell->SetIconLocation(link.icon.c_str(), link.iconIndex);
    if (!link.arguments.empty()) shell->SetArguments(link.arguments.c_str());
    if (!link.description.empty()) shell->SetDescription(link.description.c_str());
    ok = SUCCEEDED(file->Save(wide.c_str(), TRUE));
  } else if (ok) {
    ok = SUCCEEDED(file->Load(wide.c_str(), STGM_READ));
    // The buffers start zeroed, so a getter that writes nothing yields an empty string, which
    // matches a field left unset when saving.
    char target[1024] = {}, folder[1024] = {}, icon[1024] = {}, args[1024] = {}, desc[1024] = {};
    shell->GetPath(target, sizeof(target), nullptr, 0);
    shell->GetWorkingDirectory(folder, sizeof(folder));
    shell->GetIconLocation(icon, sizeof(icon), &link.iconIndex);
    shell->GetArguments(args, sizeof(args));
    shell->GetDescription(desc, sizeof(desc));
    link.target = target;
    link.workingFolder = folder;
    link.icon = icon;
    link.arguments = args;
    link.description = desc;
  }
  // The file pointer stays null when QueryInterface failed, while shell is certainly valid from
  // here on.
  if (file != nullptr) file->Release();
  shell->Release();
  return ok;
}

// One row: the link written to disk, the two folders handed to the repair, and the link expected
// back. Equal before and after means the repair must leave the link's fields alone.
struct RepairCase {
  const char* label;
  const char* newFolder;
  const char* oldFolder;
  Link before;
  Link after;
};

const RepairCase kRepairCases[] = {
    {"browser with trailing backslashes",
     "D:\\New\\",
     "C:\\Old\\",
     {"C:\\Old\\Bin\\Corvida.exe", "C:\\Old\\Bin", "C:\\Old\\Bin\\Corvida.exe", 0, "", ""},
     {"D:\\New\\Bin\\Corvida.exe", "D:\\New\\Bin", "D:\\New\\Bin\\Corvida.exe", 0, "", ""}},
    {"browser without trailing backslashes",
     "D:\\New",
     "C:\\Old",
     {"C:\\Old\\Bin\\Corvida.exe", "C:\\Old\\Bin", "C:\\Old\\Bin\\Corvida.exe", 0, "", ""},
     {"D:\\New\\Bin\\Corvida.exe", "D:\\New\\Bin", "D:\\New\\Bin\\Corvida.exe", 0, "", ""}},
    {"target in other letter case takes the table's case",
     "D:\\New\\",
     "C:\\Old\\",
     {"c:\\OLD\\bin\\CORVIDA.EXE", "", "", 0, "", ""},
     {"D:\\New\\Bin\\Corvida.exe", "D:\\New\\Bin", "", 0, "", ""}},
    {"loader gets only its target",
     "D:\\New\\",
     "C:\\Old\\",
     {"C:\\Old\\Bin\\CvAppLoader.exe", "C:\\Old\\Bin", "C:\\Old\\Bin\\CvAppLoader.exe", 2, "", ""},
     {"D:\\New\\Bin\\CvAppLoader.exe", "C:\\Old\\Bin", "C:\\Old\\Bin\\CvAppLoader.exe", 2, "", ""}},
    {"starter with a system icon",
     "D:\\New\\",
     "C:\\Old\\",
     {"C:\\Old\\Bin\\CvStart.exe", "C:\\Somewhere", "C:\\Windows\\System32\\shell32.dll", 3, "",
      ""},
     {"D:\\New\\Bin\\CvStart.exe", "D:\\New\\Bin", "D:\\New\\Bin\\shell32.dll", 3, "", ""}},
    {"arguments and description are kept",
     "D:\\New\\",
     "C:\\Old\\",
     {"C:\\Old\\Bin\\Corvida.exe", "", "", 0, "--profile x", "Browse"},
     {"D:\\New\\Bin\\Corvida.exe", "D:\\New\\Bin", "", 0, "--profile x", "Browse"}},
    {"another program stays",
     "D:\\New\\",
     "C:\\Old\\",
     {"C:\\Other\\Bin\\Corvida.exe", "C:\\Other", "C:\\Other\\a.ico", 1, "-x", "Other"},
     {"C:\\Other\\Bin\\Corvida.exe", "C:\\Other", "C:\\Other\\a.ico", 1, "-x", "Other"}},
    {"another file in the old folder stays",
     "D:\\New\\",
     "C:\\Old\\",
     {"C:\\Old\\Bin\\Updater.exe", "C:\\Old\\Bin", "", 0, "", ""},
     {"C:\\Old\\Bin\\Updater.exe", "C:\\Old\\Bin", "", 0, "", ""}},
    {"old folder with a further semicolon matches nothing",
     "D:\\New\\",
     "C:\\Old\\;X",
     {"C:\\Old\\Bin\\Corvida.exe", "", "", 0, "", ""},
     {"C:\\Old\\Bin\\Corvida.exe", "", "", 0, "", ""}},
};

class RepairShortcutFileTable : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairShortcutFileTable, RewritesAsExpected) {
  ComScope com;
  ScratchFolder folder;
  const std::string path = folder.str() + "\\x.lnk";
  // Copied because WithLink takes a non-const reference, which it fills when loading.
  Link before = GetParam().before;
  ASSERT_TRUE(WithLink(path, true, before));
  RepairShortcutFile(path.c_str(), GetParam().newFolder, GetParam().oldFolder);
  Link after;
  ASSERT_TRUE(WithLink(path, false, after));
  EXPECT_EQ(after, GetParam().after);
}

// gtest requires the generated names to be unique and made of letters, digits and underscores, so
// labels in the table must stay distinct.
INSTANTIATE_TEST_SUITE_P(Cases, RepairShortcutFileTable, ::testing::ValuesIn(kRepairCases),
                         test_support::NameFromLabel());

// Returns a zero time if the attributes cannot be read, because the structure is cleared first.
FILETIME WriteTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data);
  return data.ftLastWriteTime;
}

// Moves the write time far into the past, so that even a rewrite immediately afterwards shows as a
// change. The assertion on failure leaves only this helper, not the calling test.
void SetOldWriteTime(const std::string& path) {
  HANDLE file =
      CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const FILETIME old = {0, 0x01B00000};  // some day in 1985
  SetFileTime(file, nullptr, nullptr, &old);
  CloseHandle(file);
}

// Binary mode prevents line-end translation, so the comparison sees the exact bytes on disk.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Files that no rule matches keep every byte and their write time: the shell's save does
// not keep every field, so rewriting them would damage other programs' shortcuts.
struct UntouchedCase {
  const char* label;
  Link link;          // written through the shell when `bytes` is null
  const char* bytes;  // raw file content otherwise
};

TEST(RepairShortcutFile, FilesNoRuleMatchesAreNeverWritten) {
  const UntouchedCase cases[] = {
      {"another program", {"C:\\Other\\app.exe", "C:\\Other", "", 0, "-x", "Other"}, nullptr},
      {"another file in the old folder", {"C:\\Old\\Bin\\Updater.exe", "", "", 0, "", ""}, nullptr},
      {"not a shell link at all", {}, "not a shell link at all"},
  };
  ComScope com;
  for (const UntouchedCase& c : cases) {
    ScratchFolder folder;
    const std::string path = folder.str() + "\\x.lnk";
    if (c.bytes != nullptr) {
      folder.Write("x.lnk", c.bytes);
    } else {
      Link link = c.link;
      ASSERT_TRUE(WithLink(path, true, link)) << c.label;
    }
    // Must follow the creation of the file, which would set a current time, and precede the
    // snapshots below. The time check catches a rewrite that happens to produce identical bytes.
    SetOldWriteTime(path);
    const std::string before = ReadBytes(path);
    const FILETIME old = WriteTime(path);
    RepairShortcutFile(path.c_str(), "D:\\New\\", "C:\\Old\\");
    EXPECT_EQ(ReadBytes(path), before) << c.label;
    const FILETIME now = WriteTime(path);
    EXPECT_EQ(CompareFileTime(&old, &now), 0) << c.label;
  }
}

// The extension matches by exact case at the end of a file name: b.LNK, g.Lnk, c.lnk.txt and
// d.lnkx are left out, as is lnk without its dot, while a file named just .lnk counts. The folder
// dir.lnk is not reported itself.
TEST(CollectFilesByExtension, FindsLowerCaseLnkAtAnyDepth) {
  ScratchFolder folder;
  for (const char* name : {"a.lnk", "b.LNK", "c.lnk.txt", "d.lnkx", "lnk", ".lnk", "sub\\e.lnk",
                           "sub\\deeper\\f.lnk", "sub\\deeper\\g.Lnk", "dir.lnk\\h.txt"}) {
    folder.Write(name, "x");
  }
  std::filesystem::create_directories(folder.path() / "empty");
  const std::string root = folder.str() + "\\";
  // The existing entry shows that results are appended and the vector is not cleared.
  std::vector<std::string> files{"kept"};
  CollectFilesByExtension(root.c_str(), ".lnk", files);

  const std::vector<std::string> expected{"kept", root + ".lnk", root + "a.lnk",
                                          root + "sub\\deeper\\f.lnk", root + "sub\\e.lnk"};
  std::vector<std::string> sorted = files;
  // Sorting starts after the first entry, so "kept" must still be in front, while the order of the
  // found files does not matter.
  std::sort(sorted.begin() + 1, sorted.end());
  EXPECT_EQ(sorted, expected);
}

TEST(CollectFilesByExtension, WalksDepthFirst) {
  ScratchFolder folder;
  for (const char* name : {"a\\1.lnk", "a\\b\\2.lnk", "a\\3.lnk", "c\\4.lnk"})
    folder.Write(name, "x");
  const std::string root = folder.str() + "\\";
  std::vector<std::string> files;
  CollectFilesByExtension(root.c_str(), ".lnk", files);
  // Stops here on a wrong count, since the checks below index entries 0 to 3.
  ASSERT_EQ(files.size(), 4u);
  // Everything under a\ comes before c\, and a\b\ is finished inside a\'s run.
  const auto under = [&](const std::string& prefix, std::size_t i) {
    return files[i].compare(0, prefix.size(), prefix) == 0;
  };
  const bool aFirst = under(root + "a\\", 0);
  const std::size_t aStart = aFirst ? 0 : 1;
  for (std::size_t i = aStart; i < aStart + 3; ++i) EXPECT_TRUE(under(root + "a\\", i)) << files[i];
  EXPECT_TRUE(under(root + "c\\", aFirst ? 3 : 0));
}

// The root was never created, so the search must return normally and add no entry.
TEST(CollectFilesByExtension, UnlistableFolderContributesNothing) {
  ScratchFolder folder;
  std::vector<std::string> files;
  CollectFilesByExtension((folder.str() + "\\missing\\").c_str(), ".lnk", files);
  EXPECT_TRUE(files.empty());
}

}  // namespace
