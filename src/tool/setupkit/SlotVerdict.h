// One payload slot of an installer judged as the stub would judge it, for inspect's
// report.
#pragma once

#include <cstddef>

#include "peimage/ImageView.h"
#include "platform/byte_source.h"
#include "slotreport/SlotStream.h"

namespace setupkit {

// Finds slot `slotIndex`'s package in the image parsed from `file` and runs the reader on
// it under a base folder of `baseLength` characters, reading the package through `file`;
// the entries are listed when `listEntries`. `progress` may be null.
slotreport::SlotReport InspectSlot(const peimage::ImageView& image,
                                   const platform::ByteSource& file, unsigned slotIndex,
                                   std::size_t baseLength, bool listEntries,
                                   slotreport::Progress* progress);

}  // namespace setupkit
