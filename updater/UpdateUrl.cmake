# The rule for an update base URL: "http://", a host, a path ending in "/update/", at most
# veltro_update_url_max characters. That figure is the client's own (update_base_url_max in
# settings.h, read from there), so the build and the URL buffer it sizes cannot disagree.
# Included by the build; run as a script (cmake -DVELTRO_UPDATE_URL=... -P) it checks one URL.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/settings.h" veltro_update_url_max_line
     REGEX "^inline constexpr size_t update_base_url_max = [0-9]+;$")
if(NOT veltro_update_url_max_line MATCHES "= ([0-9]+)")
  message(FATAL_ERROR "updater/settings.h defines no update_base_url_max")
endif()
set(veltro_update_url_max ${CMAKE_MATCH_1})

function(veltro_check_update_url url)
  string(LENGTH "${url}" len)
  if(NOT url MATCHES "^http://[^/]+(/.*)?/update/$" OR len GREATER veltro_update_url_max)
    message(FATAL_ERROR "VELTRO_UPDATE_URL \"${url}\" must start with \"http://\", name a host, "
                        "end in \"/update/\" and have at most ${veltro_update_url_max} characters")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  veltro_check_update_url("${VELTRO_UPDATE_URL}")
endif()
