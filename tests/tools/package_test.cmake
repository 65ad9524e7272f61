# ctest -P script: installs the build tree into a temporary prefix, builds
# the outside project package_consumer against it (through
# find_package(Velmora), and its segmenter program once more through
# pkg-config) and runs the programs: the README's example (consumer.cc,
# which the README shows verbatim) over the clip CLIP, which must get every
# frame's mask, and the installed square model run directly on the runtime.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCLIP=... \
#     -P package_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${output}")
  endif()
  message(STATUS "${output}")
endfunction()

set(consumer ${SOURCE_DIR}/tests/tools/package_consumer)
file(READ ${consumer}/consumer.cc example)
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "```cpp\n${example}```" found)
if(found EQUAL -1)
  message(FATAL_ERROR "README.md does not show ${consumer}/consumer.cc "
                      "verbatim in a cpp block")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/cmake-build -G Ninja
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
file(GLOB model ${prefix}/lib/velmora.bundle/velmora.tflite
     ${prefix}/lib/*/velmora.bundle/velmora.tflite)
run(${WORK_DIR}/cmake-build/run_model ${model})
run(${WORK_DIR}/cmake-build/consumer ${CLIP})

file(GLOB pc_dirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
execute_process(COMMAND pkg-config --cflags --libs velmora opencv4
                RESULT_VARIABLE result OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know velmora")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(c++ -O1 ${consumer}/consumer.cc -o ${WORK_DIR}/pkg-consumer ${flags})
run(${WORK_DIR}/pkg-consumer ${CLIP})
file(REMOVE_RECURSE ${WORK_DIR})
