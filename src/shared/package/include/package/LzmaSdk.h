// The LZMA SDK's side of the caller's allocator and of its result codes, for the decoder
// here and the packer's encoder: both hand the SDK an LzmaAllocator and read its SRes the
// same way.
#pragma once

#include <Types.h>  // the LZMA SDK's ISzAlloc and SRes

#include "package/Lzma.h"
#include "platform/result.h"

namespace package {

// The SDK's allocator interface in front of the caller's: the SDK hands back the address
// of `base`, which is the adapter's first member.
struct SdkAllocator {
  ISzAlloc base;
  const LzmaAllocator* outer;
};

SdkAllocator AdaptAllocator(const LzmaAllocator& allocator);

// kErrorNotEnoughMemory for SZ_ERROR_MEM, kErrorCancelled when a progress callback or a
// stream stopped the coder, kErrorInsufficientBuffer when the output did not fit, and
// kErrorInvalidData for the rest; `what` names the work.
platform::Result SdkResult(SRes result, const char* what);

}  // namespace package
