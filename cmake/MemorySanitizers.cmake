# Sanitizer builds apply to every target, the stand-in libraries included, so that reports are
# complete across the shared-library boundaries.
if(MEMORY_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(MEMORY_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT MEMORY_SANITIZER STREQUAL "")
  message(FATAL_ERROR "MEMORY_SANITIZER must be empty, address or thread")
endif()
