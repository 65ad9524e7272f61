# Applies VELMORA_SANITIZE to every target of the build, at -O1 with line
# tables: enough for reports with file and line, and much cheaper to build
# than full debug information.
if(VELMORA_SANITIZE)
  set(_san_flags -fsanitize=${VELMORA_SANITIZE} -fno-omit-frame-pointer -O1
      -g1)
  if(VELMORA_SANITIZE MATCHES "undefined")
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san_flags})
  add_link_options(-fsanitize=${VELMORA_SANITIZE})
endif()
