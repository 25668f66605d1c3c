/*
 * Looks up a text in the string resources of the running executable and falls back to the built-in
 * English. Text first has a language chosen: the languages that carry the string block are
 * collected through a callback, then weighed against the user's interface language and the
 * vendor's default. It then reads that language's block. Nothing is cached, so each call repeats
 * the choice.
 */
#include <windows.h>

#include "app/Texts.h"
#include "platform/byte_view.h"
#include "platform/wide_win32.h"

namespace app {

namespace {

// Languages beyond this many are not looked at; a vendor ships a few dozen at most.
constexpr unsigned kMaxLanguages = 64;

struct Languages {
  std::uint16_t id[kMaxLanguages] = {};
  unsigned count = 0;
};

// The enumeration calls this once per language, with `param` pointing to the Languages on
// ChosenLanguage's stack. It returns TRUE even when the array is full, so the enumeration runs on
// and further languages are dropped.
BOOL CALLBACK NoteLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
  auto& languages = *reinterpret_cast<Languages*>(param);
  if (languages.count < kMaxLanguages) languages.id[languages.count++] = language;
  return TRUE;
}

// The bytes of one resource of the running executable; empty when there is none.
platform::ByteView ResourceBytes(HMODULE module, HRSRC found) {
  HGLOBAL loaded = found != nullptr ? ::LoadResource(module, found) : nullptr;
  const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  return data != nullptr ? platform::ByteView(static_cast<const std::uint8_t*>(data),
                                              ::SizeofResource(module, found))
                         : platform::ByteView();
}

std::uint16_t ChosenLanguage(HMODULE module) {
  Languages languages;
  ::EnumResourceLanguagesW(module, MAKEINTRESOURCEW(texts::kResourceTypeString),
                           MAKEINTRESOURCEW(texts::kStringBlockName), &NoteLanguage,
                           reinterpret_cast<LONG_PTR>(&languages));
  // 0 makes Text skip the resources and use the built-in English.
  if (languages.count == 0) return 0;
  std::uint16_t vendorDefault = 0;
  const platform::ByteView marker =
      ResourceBytes(module, ::FindResourceW(module, MAKEINTRESOURCEW(texts::kDefaultLanguageName),
                                            MAKEINTRESOURCEW(texts::kResourceTypeData)));
  static_cast<void>(marker.ReadU16(0, vendorDefault));
  return texts::ChooseLanguage(::GetUserDefaultUILanguage(), languages.id, languages.count,
                               vendorDefault);
}

}  // namespace

std::string Text(texts::TextId id) {
  HMODULE module = ::GetModuleHandleW(nullptr);
  const std::uint16_t language = ChosenLanguage(module);
  if (language != 0) {
    const platform::ByteView block = ResourceBytes(
        module, ::FindResourceExW(module, MAKEINTRESOURCEW(texts::kResourceTypeString),
                                  MAKEINTRESOURCEW(texts::kStringBlockName), language));
    platform::ByteView units;
    // An entry that is empty counts as untranslated and falls through to English. The view counts
    // bytes while wchar_t has two on Windows, so 10 bytes are passed on as 5 units.
    if (texts::BlockString(block, id, units) && !units.empty()) {
      return platform::Utf8Of(reinterpret_cast<const wchar_t*>(units.data()),
                              static_cast<int>(units.size() / 2));
    }
  }
  return texts::kTexts[id].english;
}

}  // namespace app
