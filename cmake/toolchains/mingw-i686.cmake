# 32-bit Windows console build on a Linux host: mingw-w64 for i686, everything linked statically so that the .exe
# needs nothing on the target beyond the system's own DLLs. Programs run under Wine when cross-compiled tests run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VELTRO_MINGW_TRIPLE i686-w64-mingw32)

# The posix thread model: GoogleTest needs std::mutex, which the win32 model of this compiler lacks; -static below
# links its winpthread runtime into the .exe.
foreach(lang_tool C:gcc CXX:g++)
  string(REPLACE ":" ";" pair ${lang_tool})
  list(GET pair 0 lang)
  list(GET pair 1 tool)
  find_program(VELTRO_MINGW_${lang} NAMES ${VELTRO_MINGW_TRIPLE}-${tool}-posix ${VELTRO_MINGW_TRIPLE}-${tool} REQUIRED)
  set(CMAKE_${lang}_COMPILER ${VELTRO_MINGW_${lang}})
endforeach()
set(CMAKE_RC_COMPILER ${VELTRO_MINGW_TRIPLE}-windres)

get_filename_component(VELTRO_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

# Where scripts/win32-deps installs zlib, libcurl and GoogleTest for this target. The scripts own
# that place (scripts/win32-env.sh, moved by VELTRO_WIN32_CACHE), so it is asked of them.
if(NOT DEFINED VELTRO_WIN32_PREFIX)
  execute_process(COMMAND ${VELTRO_SOURCE_ROOT}/scripts/win32-deps --prefix
                  OUTPUT_VARIABLE VELTRO_WIN32_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE veltro_prefix_status)
  if(NOT veltro_prefix_status EQUAL 0 OR VELTRO_WIN32_PREFIX STREQUAL "")
    message(FATAL_ERROR "scripts/win32-deps --prefix did not name the cross libraries' prefix")
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELTRO_WIN32_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${VELTRO_MINGW_TRIPLE} ${VELTRO_WIN32_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${VELTRO_WIN32_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# FindOpenSSL adds the system libraries a static libcrypto needs only when told it is static.
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_CROSSCOMPILING_EMULATOR ${VELTRO_SOURCE_ROOT}/scripts/win32-wine)
