/*
 * Turns a failure of loading or changing an image into text for the user. ImageMessageRow maps the
 * result's error code to a row number, and that number indexes kImageMessages.
 */
#include "peimage/ImageMessages.h"

#include "platform/platform.h"

namespace peimage {

// The position of a text is its row number, so the order here must keep matching the kRow
// constants.
const char* const kImageMessages[kImageMessageRows] = {
    "",
    "File access error :(",
    "Invalid PE file!",
    "Not enough memory :(",
    "Files with a filesize of 0 aren't allowed!",
    "There's no room for a new section :(",
    "Too many sections!",
    "Too much ImageImportDescriptors!",
    "File already was protected!",
    "Invalid PE file! It might be protected by another tool.",
    "This Version does not support COM Runtime structure.",
    "This Version does not support dynamic link library.",
    "This Version does not support windows driver model.",
    "This Version does not support terminal server aware.",
    "This Version does not support system file.",
    "No SE handler resides in this PE.",
    "Can not support PE file with no bind.",
    "Section's Name is not recognized :(",
};

unsigned ImageMessageRow(const platform::Result& failure) {
  switch (failure.code()) {
    case platform::kErrorBadExeFormat:
      return kRowInvalidPe;
    case platform::kErrorNotEnoughMemory:
      return kRowNoMemory;
    case platform::kErrorEmpty:
      return kRowEmptyFile;
    case platform::kErrorInsufficientBuffer:
      return kRowNoRoom;
    case platform::kErrorNoMoreItems:
      return kRowTooManySections;
    case platform::kErrorAlreadyInitialized:
      return kRowAlreadyMade;
    // Codes without a row of their own, such as a system error from opening the file, end here.
    default:
      return kRowFileAccess;
  }
}

}  // namespace peimage
