# Installing the tool with its stubs, and the Debian package of both (CPack). The stubs
# are Windows programs from the win32 and win64 presets; the native release build is
# told where they are and installs them under share/setupkit, where the tool finds them
# relative to its own bin folder.
include(GNUInstallDirs)

set(SETUPKIT_STUB_I686 "" CACHE FILEPATH "The i686 stub to install as share/setupkit/setupstub-i686.exe")
set(SETUPKIT_STUB_X64 "" CACHE FILEPATH "The x64 stub to install as share/setupkit/setupstub-x64.exe")

foreach(arch I686 X64)
  string(TOLOWER ${arch} name)
  set(stub "${SETUPKIT_STUB_${arch}}")
  if(stub)
    # Checked when installing, not when configuring: the stub may be built after this.
    install(CODE "if(NOT EXISTS \"${stub}\")
      message(FATAL_ERROR \"The ${name} stub ${stub} is missing: build its preset first (scripts/package.sh builds all three).\")
    endif()")
    install(FILES "${stub}" DESTINATION ${CMAKE_INSTALL_DATADIR}/setupkit RENAME setupstub-${name}.exe)
  endif()
endforeach()

# Translations of the stub's texts that vendors take or adapt (setupkit build --translation).
install(DIRECTORY translations/ DESTINATION ${CMAKE_INSTALL_DATADIR}/setupkit/translations
  FILES_MATCHING PATTERN "*.ini")

# find_package(SetupKit): the config finds the tool as ../../../bin/setupkit from its folder.
include(CMakePackageConfigHelpers)
set(SETUPKIT_CMAKE_DIR ${CMAKE_INSTALL_DATADIR}/cmake/SetupKit)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/SetupKitConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES cmake/SetupKit/SetupKitConfig.cmake cmake/SetupKit/SetupKitCommand.cmake
  cmake/SetupKit/SetupKitCPack.cmake ${CMAKE_BINARY_DIR}/SetupKitConfigVersion.cmake
  DESTINATION ${SETUPKIT_CMAKE_DIR})

# The manual pages, made from the built tool's --help texts (cmake/manpages.cmake).
set(SETUPKIT_SUMMARY "makes self-extracting Windows installers on Linux")
set(SETUPKIT_MAN_DIR ${CMAKE_BINARY_DIR}/man)
add_custom_command(OUTPUT ${SETUPKIT_MAN_DIR}/setupkit.1.gz
  COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:setupkit> -DOUT=${SETUPKIT_MAN_DIR}
          -DVERSION=${PROJECT_VERSION} -DSUMMARY=${SETUPKIT_SUMMARY}
          -P ${CMAKE_SOURCE_DIR}/cmake/manpages.cmake
  DEPENDS setupkit ${CMAKE_SOURCE_DIR}/cmake/manpages.cmake
  COMMENT "Writing the manual pages from the --help texts" VERBATIM)
add_custom_target(manpages ALL DEPENDS ${SETUPKIT_MAN_DIR}/setupkit.1.gz)
install(DIRECTORY ${SETUPKIT_MAN_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  FILES_MATCHING PATTERN "*.1.gz")
install(FILES src/tool/setupkit/completion.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME setupkit)

# Debian's copyright file and the changelog (gzip'd), whose newest entry must be this version.
file(STRINGS cmake/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^setupkit \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog starts with '${changelog_top}': add an entry for ${PROJECT_VERSION}")
endif()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/cmake/debian/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES cmake/debian/copyright ${CMAKE_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME setupkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${SETUPKIT_SUMMARY}")
# Lines of at most 80 characters, as Debian's description field wants them.
set(CPACK_PACKAGE_DESCRIPTION "setupkit packs folders into packages, makes installers
from the bundled i686 and x64 stubs, and inspects and unpacks them, natively
on a Linux build machine; with manual pages, bash completion and a CMake
package.")
set(CPACK_PACKAGE_CONTACT "SetupKit developers <setupkit@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The signing options' short form runs it; --sign-command and unsigned builds do not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS osslsigncode)
set(CPACK_STRIP_FILES ON)
# Not the default CPackConfig.cmake: with that file present CMake reserves the target
# name "package", which is our package library's.
set(CPACK_OUTPUT_CONFIG_FILE "${CMAKE_BINARY_DIR}/SetupkitCPackConfig.cmake")
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE "${CMAKE_BINARY_DIR}/SetupkitCPackSourceConfig.cmake")
include(CPack)
