# velmora_protos(FILES a.proto b.proto ...): compiles .proto files that live in
# the calling folder into the velmora library. Imports are written from the
# project root ("kit/framework/calculator.proto"); the generated headers are
# included the same way ("kit/framework/calculator.pb.h"). The global
# property VELMORA_PROTO_FILES lists every compiled file, from the project
# root, for build steps that encode graph text with protoc.
function(velmora_protos)
  cmake_parse_arguments(P "" "" "FILES" ${ARGN})
  set(outputs)
  foreach(file ${P_FILES})
    get_filename_component(abs ${file} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(out_cc ${PROJECT_BINARY_DIR}/${stem}.pb.cc)
    set(out_h ${PROJECT_BINARY_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${out_cc} ${out_h}
      COMMAND protobuf::protoc --proto_path=${PROJECT_SOURCE_DIR}
              --cpp_out=${PROJECT_BINARY_DIR} ${rel}
      DEPENDS ${abs} protobuf::protoc
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      COMMENT "protoc ${rel}" VERBATIM)
    target_sources(velmora PRIVATE ${out_cc} ${out_h})
    list(APPEND outputs ${out_cc} ${out_h})
    set_property(GLOBAL APPEND PROPERTY VELMORA_PROTO_FILES ${rel})
  endforeach()
  # The custom commands live in the calling folder while the library is
  # defined at the root, so the library must wait for them explicitly.
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" folder "${folder}")
  add_custom_target(velmora_protos_${folder} DEPENDS ${outputs})
  add_dependencies(velmora velmora_protos_${folder})
endfunction()
