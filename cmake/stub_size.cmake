# Size levers for the Windows builds. The stub is the fixed cost of every installer, so
# its link keeps only what it reaches.
if(SETUPKIT_WINDOWS)
  # One section per function and datum, so that the stub's link can drop each one alone.
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

# Link options of the shipped stub.
function(setupkit_stub_link_options target)
  target_link_options(${target} PRIVATE LINKER:--gc-sections)
  if(SETUPKIT_WIN32_I686)
    set(script "${PROJECT_SOURCE_DIR}/cmake/stub_discard_eh_frame.ld")
    target_link_options(${target} PRIVATE "LINKER:-T,${script}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
  endif()
endfunction()

# A library that makes up the stub is built without exceptions and unwind tables on
# Windows, by its own CMake file: the stub reports failures as results, and the unwinder,
# the exception objects and the tables would be a third of it. The tool and the unit
# tests, which link the same libraries, keep exceptions in their own code; the tool's
# own libraries (src/tool) do not call this.
function(setupkit_stub_library library)
  if(NOT SETUPKIT_WINDOWS)
    return()
  endif()
  target_compile_options(${library} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:
    -fno-exceptions -fno-asynchronous-unwind-tables -fno-unwind-tables>)
  # No type information either: nothing in the stub asks for it, and without
  # exceptions nothing is caught by type.
  target_compile_options(${library} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)
  # Optimised for size in every configuration (the win64 build's RelWithDebInfo
  # would otherwise optimise for speed), at -Oz, which leaves a kilobyte more of the
  # i686 stub than -Os; the unit tests then test that same code. The
  # LZMA SDK is optimised for speed: the decoder's speed is the unpacking time, and the
  # encoder's the tool's packing time.
  if(NOT library STREQUAL "lzma_sdk")
    target_compile_options(${library} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Oz>)
  else()
    # Optimised for speed in every configuration, the shipped stub's MinSizeRel too: a
    # few KiB of stub against the decoder's speed at -Os.
    target_compile_options(${library} PRIVATE $<$<COMPILE_LANGUAGE:C>:-O2>)
  endif()
endfunction()
