// The stub's texts in its user's language: the table the installer carries for the
// language chosen, else the built-in English, text by text.
#pragma once

#include <string>

#include "texts/StubTexts.h"

namespace app {

// Text `id` as UTF-8, placeholders unfilled.
std::string Text(texts::TextId id);

}  // namespace app
