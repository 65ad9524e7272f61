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

install(TARGETS velmora velmora_deps EXPORT VelmoraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT VelmoraTargets NAMESPACE Velmora::
  DESTINATION ${VELMORA_INSTALL_CMAKEDIR})

foreach(dir platform kit tflite segmenter modules)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/
    DESTINATION ${VELMORA_INSTALL_INCLUDEDIR}/${dir}
    FILES_MATCHING PATTERN "*.h")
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
  INSTALL_DESTINATION ${VELMORA_INSTALL_CMAKEDIR})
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
