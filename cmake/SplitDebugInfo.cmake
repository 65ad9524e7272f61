# cmake -DOBJCOPY=... -DREADELF=... -DFILE=path -P SplitDebugInfo.cmake
#
# Moves the debug information of an installed binary into
# <its folder>/.debug/<its name>.debug, where gdb and the sanitizers'
# symbolizers look for it (the binary keeps a .gnu_debuglink to it), and
# leaves the binary with its symbol table but without debug sections. A
# binary without debug information (a Release build, `cmake --install
# --strip`) is left alone.
execute_process(COMMAND ${READELF} -S --wide ${FILE}
  OUTPUT_VARIABLE sections RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FILE}: readelf failed")
endif()
if(NOT sections MATCHES "\\.debug_info")
  return()
endif()
get_filename_component(folder ${FILE} DIRECTORY)
get_filename_component(name ${FILE} NAME)
set(debug ${folder}/.debug/${name}.debug)
file(MAKE_DIRECTORY ${folder}/.debug)
message(STATUS "Debug information: ${debug}")
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${FILE} ${debug}
  RESULT_VARIABLE result)
if(result EQUAL 0)
  execute_process(
    COMMAND ${OBJCOPY} --strip-debug --add-gnu-debuglink=${debug} ${FILE}
    RESULT_VARIABLE result)
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FILE}: objcopy could not split its debug information")
endif()
