# velmora_graph_resource(NAME SOURCE file.pbtxt OUTPUT path.binarypb): converts
# a text graph configuration into its wire form at build time with the
# project's graph_text_to_binary tool (defined in tools/), as part of `all`.
function(velmora_graph_resource name)
  cmake_parse_arguments(G "" "SOURCE;OUTPUT" "" ${ARGN})
  get_filename_component(source ${G_SOURCE} ABSOLUTE)
  get_filename_component(output_dir ${G_OUTPUT} DIRECTORY)
  add_custom_command(
    OUTPUT ${G_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND graph_text_to_binary ${source} ${G_OUTPUT}
    DEPENDS ${source} graph_text_to_binary
    COMMENT "graph resource ${G_OUTPUT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${G_OUTPUT})
endfunction()
