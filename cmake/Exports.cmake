# What libvelmora.so shows the programs that load it: a versioned file name
# and SONAME (libvelmora.so.0, from the project's major version), and the
# dynamic symbols of the installed headers only (velmora.map). Included
# after every component has added its sources.
set_target_properties(velmora PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
target_link_options(velmora PRIVATE
  "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/velmora.map")
set_property(TARGET velmora APPEND PROPERTY
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/velmora.map)

# The SIMD row kernels and the view checks are helpers of the kernels'
# public entry points (kit/gpu/kernels/*.h), in kit::kernels_internal, which
# no installed consumer calls; compiled with hidden visibility, they stay
# inside the library although the kit:: names around them are exported.
file(GLOB _kernel_internals
  ${PROJECT_SOURCE_DIR}/kit/gpu/kernels/*_avx2.cc
  ${PROJECT_SOURCE_DIR}/kit/gpu/kernels/*_avx512.cc
  ${PROJECT_SOURCE_DIR}/kit/gpu/kernels/view_checks.cc)
set_property(SOURCE ${_kernel_internals} TARGET_DIRECTORY velmora
  APPEND PROPERTY COMPILE_OPTIONS -fvisibility=hidden)
