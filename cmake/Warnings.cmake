# velmora_warnings(target): the project's warning set, kept clean.
function(velmora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
