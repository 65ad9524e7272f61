# `cmake --install`: the library, its public headers (the source headers of
# every component and the generated ones), its bundle next to the installed
# libvelmora.so (where the library looks for it), the velmora command with
# its own bundle, a CMake package (find_package(Velmora) gives
# Velmora::velmora, with the dependencies found for it) and a pkg-config
# file (velmora.pc).
include(CMakePackageConfigHelpers)

# Consumers compile the headers as C++20, as the library does.
target_compile_features(velmora INTERFACE cxx_std_20)

set(VELMORA_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/velmora)
set(VELMORA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Velmora)
set(VELMORA_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/velmora)

install(TARGETS velmora velmora_deps EXPORT VelmoraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT VelmoraTargets NAMESPACE Velmora::
  DESTINATION ${VELMORA_INSTALL_CMAKEDIR})

# The kernels' SIMD rows and checks and the pixel buffer's internals are
# included by the library's own sources only, and their symbols are not
# exported (cmake/Exports.cmake), so their headers are not installed.
foreach(dir platform kit tflite segmenter modules)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/
    DESTINATION ${VELMORA_INSTALL_INCLUDEDIR}/${dir}
    FILES_MATCHING PATTERN "*.h"
    PATTERN "*_internal.h" EXCLUDE
    PATTERN "kernels/*_row.h" EXCLUDE
    PATTERN "kernels/*_avx2.h" EXCLUDE
    PATTERN "kernels/view_checks.h" EXCLUDE)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/${dir}/
    DESTINATION ${VELMORA_INSTALL_INCLUDEDIR}/${dir}
    FILES_MATCHING PATTERN "*.h" PATTERN "CMakeFiles" EXCLUDE)
endforeach()

install(DIRECTORY ${PROJECT_BINARY_DIR}/lib/velmora.bundle
  DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(TARGETS velmora_command RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VELMORA_COMMAND_GRAPHS}
  DESTINATION ${CMAKE_INSTALL_BINDIR}/velmora.bundle)

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/VelmoraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/VelmoraConfig.cmake
  INSTALL_DESTINATION ${VELMORA_INSTALL_CMAKEDIR}
  PATH_VARS VELMORA_INSTALL_DOCDIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/cmake/VelmoraConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/VelmoraConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/VelmoraConfigVersion.cmake
  DESTINATION ${VELMORA_INSTALL_CMAKEDIR})

# The .pc file finds the prefix from its own place, so the installed tree
# can move.
file(RELATIVE_PATH VELMORA_PC_UP /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VELMORA_PC_UP "${VELMORA_PC_UP}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/velmora.pc.in
  ${PROJECT_BINARY_DIR}/cmake/velmora.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/velmora.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The licence, and the licences of what the installed binaries link.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NOTICE
  DESTINATION ${VELMORA_INSTALL_DOCDIR})

# Installed binaries without their debug information, which a build with
# it (RelWithDebInfo, Debug) moves into .debug/ beside each of them: it is
# nearly all of such a library's size (cmake/SplitDebugInfo.cmake).
option(VELMORA_SPLIT_DEBUG_INFO
  "Install binaries with their debug information in separate .debug files" ON)
if(VELMORA_SPLIT_DEBUG_INFO AND CMAKE_OBJCOPY AND CMAKE_READELF)
  set(_installed_binaries
    "${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:velmora>"
    "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:velmora_command>")
  if(TARGET gstvelmora)
    list(APPEND _installed_binaries
      "${CMAKE_INSTALL_LIBDIR}/gstreamer-1.0/$<TARGET_FILE_NAME:gstvelmora>")
  endif()
  foreach(binary ${_installed_binaries})
    install(CODE "execute_process(
      COMMAND \${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY}
              -DREADELF=${CMAKE_READELF}
              \"-DFILE=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${binary}\"
              -P ${PROJECT_SOURCE_DIR}/cmake/SplitDebugInfo.cmake
      COMMAND_ERROR_IS_FATAL ANY)")
  endforeach()
  if(TARGET velmora_python)
    install(CODE "execute_process(
      COMMAND \${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY}
              -DREADELF=${CMAKE_READELF}
              \"-DFILE=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VELMORA_PYTHON_INSTALL_DIR}/velmora/$<TARGET_FILE_NAME:velmora_python>\"
              -P ${PROJECT_SOURCE_DIR}/cmake/SplitDebugInfo.cmake
      COMMAND_ERROR_IS_FATAL ANY)" COMPONENT python)
  endif()
endif()
