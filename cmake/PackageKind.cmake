# Run by CPack for each package after it has installed the files into the package's staging
# folder and before it packs them: the package's copy of the program gets its package kind ("deb"
# or "rpm") in the section the update service reads (shell/updater.cpp), padded to its 16 bytes.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(kind deb)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(kind rpm)
else()
  message(FATAL_ERROR "no package kind for the CPack generator ${CPACK_GENERATOR}")
endif()

file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/tillerform-dira")
if(NOT programs)
  message(FATAL_ERROR "no tillerform-dira under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(program IN LISTS programs)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=${program} -DKIND=${kind} -DOBJCOPY=${CPACK_DIRA_OBJCOPY}
            -P ${CPACK_DIRA_SOURCE_DIR}/cmake/WritePackageKind.cmake
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
