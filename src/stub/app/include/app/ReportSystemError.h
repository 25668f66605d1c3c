#pragma once

#include <cstdint>

namespace app {

// Writes "<operation> failed with error <code>: <system text>" and CR LF to standard
// output. `operation` names what failed; null stands for "The operation".
void ReportSystemError(std::uint32_t code, const char* operation = nullptr);

}  // namespace app
