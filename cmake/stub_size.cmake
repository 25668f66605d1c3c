# Size levers for the Windows builds. The stub is the fixed cost of every installer, so
# its link keeps only what it reaches.
if(SETUPKIT_WINDOWS)
  # One section per function and datum, so that the stub's link can drop each one alone.
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

# Link options of the shipped stub.
function(setupkit_stub_link_options target)
  target_link_options(${target} PRIVATE LINKER:--gc-sections)
endfunction()
