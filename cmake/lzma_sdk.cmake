# The LZMA SDK's C decoder and encoder, as Debian's lzma-dev package installs them.
# They are compiled from the system location into every build and never copied here.
set(SETUPKIT_LZMA_SDK_DIR /usr/include/lzma CACHE PATH "Folder with the LZMA SDK C sources")
foreach(f LzmaDec.c LzmaEnc.c LzFind.c LzmaDec.h LzmaEnc.h LzFind.h Types.h)
  if(NOT EXISTS ${SETUPKIT_LZMA_SDK_DIR}/${f})
    message(FATAL_ERROR
      "The LZMA SDK source ${SETUPKIT_LZMA_SDK_DIR}/${f} is missing. "
      "Install the Debian package lzma-dev (apt-get install lzma-dev), or run scripts/setup.sh.")
  endif()
endforeach()

add_library(lzma_sdk STATIC
  ${SETUPKIT_LZMA_SDK_DIR}/LzmaDec.c
  ${SETUPKIT_LZMA_SDK_DIR}/LzmaEnc.c
  ${SETUPKIT_LZMA_SDK_DIR}/LzFind.c)
# Single-threaded encoder core (no LzFindMt); the packer runs chunks in parallel itself.
target_compile_definitions(lzma_sdk PUBLIC _7ZIP_ST)
target_compile_options(lzma_sdk PRIVATE -w)
# AFTER + SYSTEM: the SDK folder also holds liblzma's generic header names, which must
# never shadow anything of ours.
target_include_directories(lzma_sdk SYSTEM AFTER PUBLIC ${SETUPKIT_LZMA_SDK_DIR})
set_target_properties(lzma_sdk PROPERTIES POSITION_INDEPENDENT_CODE ON)
setupkit_stub_library(lzma_sdk)
