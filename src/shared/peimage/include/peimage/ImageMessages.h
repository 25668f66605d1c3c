// The texts shown for a failed image step (the modes show them in a message box, the tool
// on standard error), one row per kind of failure. Text only: nothing here shows anything.
#pragma once

#include "platform/result.h"

namespace peimage {

constexpr unsigned kImageMessageRows = 18;
extern const char* const kImageMessages[kImageMessageRows];

// Rows the project shows.
constexpr unsigned kRowFileAccess = 1;
constexpr unsigned kRowInvalidPe = 2;
constexpr unsigned kRowNoMemory = 3;
constexpr unsigned kRowEmptyFile = 4;
constexpr unsigned kRowNoRoom = 5;
constexpr unsigned kRowTooManySections = 6;
constexpr unsigned kRowAlreadyMade = 8;  // "File already was protected!"

// The row of a failed Load, Save, CheckNewSection or AddSection, by its code; any
// failure of the system itself (opening, reading, writing) is a file access error.
unsigned ImageMessageRow(const platform::Result& failure);
inline const char* ImageMessage(const platform::Result& failure) {
  return kImageMessages[ImageMessageRow(failure)];
}

}  // namespace peimage
