# Project-wide warning set; `dev` turns these into errors.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wformat=2)
if(VELTRO_WERROR)
  add_compile_options(-Werror)
endif()
