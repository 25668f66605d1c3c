# The one mapping of installer settings onto `setupkit build` options, shared by
# setupkit_add_installer() and the CPack script. A setting KEY is read from the variable
# <prefix>KEY; its option is the key in lower case with dashes (SIGN_PKCS12 -> --sign-pkcs12).
include_guard(GLOBAL)

# The tool of the installation this file belongs to: share/cmake/SetupKit -> bin.
get_filename_component(SETUPKIT_EXECUTABLE "${CMAKE_CURRENT_LIST_DIR}/../../../bin/setupkit" ABSOLUTE)

set(SETUPKIT_VALUE_SETTINGS
  ARCH STUB JOBS BASE_LENGTH
  IDENTITY ICON VERSION COMPANY PRODUCT_NAME DESCRIPTION COPYRIGHT ORIGINAL_FILENAME ELEVATION
  SIGN_COMMAND SIGN_PKCS12 SIGN_PASSWORD_FILE SIGN_PASSWORD_ENV SIGN_TIMESTAMP)
set(SETUPKIT_FLAG_SETTINGS BEST)
# Settings that name files: relative ones are taken from the vendor's source folder.
set(SETUPKIT_FILE_SETTINGS STUB IDENTITY ICON SIGN_PKCS12 SIGN_PASSWORD_FILE)

# Sets out_var to the arguments of `setupkit build` that make OUTPUT from the two folders
# <prefix>INIT_DIR and <prefix>PRODUCT_DIR (relative ones under root); a missing folder
# fails with "<label>INIT_DIR is needed".
function(setupkit_build_arguments out_var prefix label root output base_dir)
  foreach(key INIT_DIR PRODUCT_DIR)
    if("${${prefix}${key}}" STREQUAL "")
      message(FATAL_ERROR "${label}${key} is needed")
    endif()
    get_filename_component(${key} "${${prefix}${key}}" ABSOLUTE BASE_DIR "${root}")
  endforeach()
  set(args build --installer-side "${INIT_DIR}" --product "${PRODUCT_DIR}" -o "${output}")
  foreach(key IN LISTS SETUPKIT_VALUE_SETTINGS SETUPKIT_FLAG_SETTINGS)
    set(value "${${prefix}${key}}")
    if("${value}" STREQUAL "")
      continue()
    endif()
    string(TOLOWER "${key}" option)
    string(REPLACE "_" "-" option "${option}")
    if(key IN_LIST SETUPKIT_FLAG_SETTINGS)
      if(value)
        list(APPEND args --${option})
      endif()
      continue()
    endif()
    if(key IN_LIST SETUPKIT_FILE_SETTINGS)
      get_filename_component(value "${value}" ABSOLUTE BASE_DIR "${base_dir}")
    endif()
    list(APPEND args --${option} "${value}")
  endforeach()
  # The tool checks the installer with the stub's own reader before it is called done.
  list(APPEND args --inspect --quiet)
  set(${out_var} "${args}" PARENT_SCOPE)
endfunction()
