# Finds the Debian packages the build uses and gathers them in velmora_deps.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(absl REQUIRED)
find_package(glog REQUIRED)
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs)
find_package(FlatBuffers REQUIRED)
find_library(XNNPACK_LIBRARY XNNPACK REQUIRED)
find_library(PTHREADPOOL_LIBRARY pthreadpool REQUIRED)
find_path(XNNPACK_INCLUDE_DIR xnnpack.h REQUIRED)
find_program(FLATC_EXECUTABLE flatc REQUIRED)

add_library(velmora_deps INTERFACE)
target_include_directories(velmora_deps INTERFACE
  ${Protobuf_INCLUDE_DIRS} ${OpenCV_INCLUDE_DIRS} ${XNNPACK_INCLUDE_DIR})
target_link_libraries(velmora_deps INTERFACE
  protobuf::libprotobuf
  absl::status absl::statusor absl::strings absl::str_format absl::synchronization
  absl::flat_hash_map absl::flat_hash_set absl::span absl::time
  glog::glog
  ${OpenCV_LIBS}
  flatbuffers::flatbuffers_shared
  ${XNNPACK_LIBRARY} ${PTHREADPOOL_LIBRARY}
  Threads::Threads ${CMAKE_DL_LIBS})

if(VELMORA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELMORA_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
