# ctest -P script: installs the build tree into a temporary prefix and runs
# the installed velmora package with Debian's python3, from outside the
# source and build trees: it must import from the prefix and segment with
# the installed library and its bundle.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DPYTHON=... -DSITE_DIR=... \
#         -P install_test.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(
  COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${output}")
endif()

set(ENV{PYTHONPATH} ${prefix}/${SITE_DIR})
execute_process(
  COMMAND ${PYTHON} -c [[
import sys
import numpy as np
import velmora
prefix = sys.argv[1]
assert velmora.__file__.startswith(prefix), velmora.__file__
with velmora.Segmenter("square") as seg:
    mask = seg.segment(np.zeros((48, 64, 3), np.uint8))
    assert mask.shape == (48, 64), mask.shape
    assert seg.bundle.startswith(prefix), seg.bundle
print("installed velmora at", velmora.__file__, "bundle", seg.bundle)
]] ${prefix}
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
message(STATUS "${output}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed package does not run")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
