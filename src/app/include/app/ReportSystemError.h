#pragma once

#include <cstdint>

// Writes "<operation> failed with error <code>: <system text>" and CR LF to standard
// output. `operation` names what failed; null stands for "The operation".
void ReportSystemError(std::uint32_t code, const char* operation = nullptr);
