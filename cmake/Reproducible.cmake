# The same source gives the same program bytes wherever it is built: optimised builds map the
# source and build directories out of the file names the compiler records (__FILE__ in the integer
# module's assertions, debug information), and Windows programs carry no link time stamp.
set(veltro_optimised_configs "$<OR:$<CONFIG:Release>,$<CONFIG:MinSizeRel>,$<CONFIG:RelWithDebInfo>>")
# The build tree may sit inside the source tree; GCC applies the last matching map, so the build
# directory comes second.
add_compile_options(
  "$<${veltro_optimised_configs}:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>"
  "$<${veltro_optimised_configs}:-ffile-prefix-map=${PROJECT_BINARY_DIR}=build>")
if(WIN32)
  # The PE header's TimeDateStamp would otherwise hold the link time.
  add_link_options(-Wl,--no-insert-timestamp)
endif()
