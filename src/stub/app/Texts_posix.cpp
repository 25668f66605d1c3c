#include "app/Texts.h"

namespace app {

// Natively there are no resources to carry translations: the built-in texts.
std::string Text(texts::TextId id) { return texts::kTexts[id].english; }

}  // namespace app
