# Compiler warnings and sanitizers shared by every target of the project.
if(VLR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

function(vlr_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VLR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
