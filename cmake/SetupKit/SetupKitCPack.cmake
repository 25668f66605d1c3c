# The script of CPack's External generator that makes a SetupKit installer from the staged
# install. Settings: CPACK_SETUPKIT_INIT_DIR and CPACK_SETUPKIT_PRODUCT_DIR (folders of the
# install, e.g. the DESTINATIONs of the install rules), and any setting of
# setupkit_add_installer() as CPACK_SETUPKIT_<KEY> (CPACK_SETUPKIT_IDENTITY, ..._VERSION,
# ..._SIGN_PKCS12, ...). The installer is CPACK_PACKAGE_FILE_NAME.exe.
include("${CMAKE_CURRENT_LIST_DIR}/SetupKitCommand.cmake")

if(NOT CPACK_EXTERNAL_ENABLE_STAGING)
  message(FATAL_ERROR "SetupKit: set CPACK_EXTERNAL_ENABLE_STAGING to ON, the installer is made from the staged files")
endif()
set(_setupkit_output "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.exe")
setupkit_build_arguments(_setupkit_args CPACK_SETUPKIT_ "SetupKit: CPACK_SETUPKIT_"
  "${CPACK_TEMPORARY_DIRECTORY}/${CPACK_PACKAGING_INSTALL_PREFIX}" "${_setupkit_output}"
  "${CMAKE_CURRENT_SOURCE_DIR}")
execute_process(COMMAND "${SETUPKIT_EXECUTABLE}" ${_setupkit_args} RESULT_VARIABLE _setupkit_result)
if(NOT _setupkit_result EQUAL 0)
  message(FATAL_ERROR "SetupKit: setupkit build failed (${_setupkit_result})")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES "${_setupkit_output}")
