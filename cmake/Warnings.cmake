# Project-wide warning set; `dev` turns these into errors.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wformat=2)
# GCC 12 reports -Wrestrict on std::string assignments inlined at -O2 and above (GCC bug 105329,
# fixed in 13); it names sizes of 2^63 bytes that no call here can reach, so it stays a warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-error=restrict)
endif()
if(VELTRO_WERROR)
  add_compile_options(-Werror)
endif()
