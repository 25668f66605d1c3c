# find_package(SetupKit): the setupkit tool of this installation as the imported program
# SetupKit::setupkit, the function setupkit_add_installer() and, for `cpack -G External`,
# SETUPKIT_CPACK_SCRIPT. The tool runs on the build machine: in a cross build, look for
# the package outside the target's root (find_package(SetupKit CMAKE_FIND_ROOT_PATH_BOTH)).
include("${CMAKE_CURRENT_LIST_DIR}/SetupKitCommand.cmake")

if(NOT EXISTS "${SETUPKIT_EXECUTABLE}")
  set(SetupKit_FOUND FALSE)
  set(SetupKit_NOT_FOUND_MESSAGE "the setupkit tool ${SETUPKIT_EXECUTABLE} is missing")
  return()
endif()
if(NOT TARGET SetupKit::setupkit)
  add_executable(SetupKit::setupkit IMPORTED)
  set_target_properties(SetupKit::setupkit PROPERTIES IMPORTED_LOCATION "${SETUPKIT_EXECUTABLE}")
endif()
set(SETUPKIT_CPACK_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/SetupKitCPack.cmake")

# setupkit_add_installer(NAME INIT_DIR DIR PRODUCT_DIR DIR OUTPUT FILE [ALL] [DEPENDS TARGET...]
#                        [ARCH i686|x64 | STUB FILE] [BEST] [JOBS N] [BASE_LENGTH N]
#                        [IDENTITY FILE] [ICON FILE] [VERSION X.Y.Z] [COMPANY ..] ...
#                        [SIGN_COMMAND TEMPLATE | SIGN_PKCS12 FILE
#                         (SIGN_PASSWORD_FILE FILE | SIGN_PASSWORD_ENV VAR)] [SIGN_TIMESTAMP URL])
# The target NAME installs this project into a fresh folder NAME-install and makes OUTPUT
# from the two folders in it (relative folders are taken there, absolute ones as they
# are); every further setting becomes the `setupkit build` option of its name. DEPENDS
# names the targets the install rules take files from.
function(setupkit_add_installer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALL;${SETUPKIT_FLAG_SETTINGS}"
    "INIT_DIR;PRODUCT_DIR;OUTPUT;${SETUPKIT_VALUE_SETTINGS}" "DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "setupkit_add_installer(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if("${arg_OUTPUT}" STREQUAL "")
    message(FATAL_ERROR "setupkit_add_installer(${name}): OUTPUT is needed")
  endif()
  set(stage "${CMAKE_CURRENT_BINARY_DIR}/${name}-install")
  get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  setupkit_build_arguments(build_args arg_ "setupkit_add_installer(${name}): " "${stage}"
    "${output}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(all "")
  if(arg_ALL)
    set(all ALL)
  endif()
  # Installed afresh each time, so that a file the rules no longer install is not shipped.
  add_custom_target(${name} ${all}
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${stage}"
    COMMAND "${CMAKE_COMMAND}" --install "${CMAKE_BINARY_DIR}" --prefix "${stage}"
            "$<$<BOOL:$<CONFIG>>:--config;$<CONFIG>>"
    COMMAND SetupKit::setupkit ${build_args}
    BYPRODUCTS "${output}"
    COMMENT "Making the installer ${output}"
    VERBATIM COMMAND_EXPAND_LISTS)
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
endfunction()
