# Applies VELMORA_SANITIZE to every target of the build.
if(VELMORA_SANITIZE)
  set(_san_flags -fsanitize=${VELMORA_SANITIZE} -fno-omit-frame-pointer -g)
  if(VELMORA_SANITIZE MATCHES "undefined")
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san_flags})
  add_link_options(-fsanitize=${VELMORA_SANITIZE})
endif()
