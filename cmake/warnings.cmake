# Warnings are errors for every target of ours; third-party sources opt out explicitly.
function(setupkit_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Werror)
endfunction()
