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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME setupkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "makes self-extracting Windows installers on Linux")
set(CPACK_PACKAGE_DESCRIPTION "setupkit packs folders into packages, makes installers \
from the bundled i686 and x64 stubs, and inspects and unpacks them, natively on a Linux \
build machine.")
set(CPACK_PACKAGE_CONTACT "SetupKit developers <setupkit@localhost>")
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
