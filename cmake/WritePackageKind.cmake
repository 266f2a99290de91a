# Writes a package kind into one copy of the program, in place:
#   cmake -DPROGRAM=<file> -DKIND=deb|rpm|appimage -DOBJCOPY=<objcopy> -P WritePackageKind.cmake
# The section .dira_bundle_type holds the kind's name padded with NUL bytes to its 16 bytes
# (`truncate` pads with them); the copy is not linked again, so all else in it stays as built.
string(LENGTH "${KIND}" length)
if(length EQUAL 0 OR length GREATER 15)
  message(FATAL_ERROR "a package kind of 1 to 15 letters, not '${KIND}'")
endif()
get_filename_component(folder "${PROGRAM}" DIRECTORY)
set(section "${folder}/.dira-package-kind")
file(WRITE "${section}" "${KIND}")
execute_process(COMMAND truncate -s 16 "${section}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${OBJCOPY} --update-section .dira_bundle_type=${section} ${PROGRAM}
  COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE "${section}")
