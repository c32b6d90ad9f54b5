# The rule for an update base URL: "http://", a host, a path ending in "/update/", at most 61
# characters (file URLs are the base, a name of up to 63 characters and ".gz" in 128 bytes).
# Included by the build; run as a script (cmake -DVELTRO_UPDATE_URL=... -P) it checks one URL.
function(veltro_check_update_url url)
  string(LENGTH "${url}" len)
  if(NOT url MATCHES "^http://[^/]+(/.*)?/update/$" OR len GREATER 61)
    message(FATAL_ERROR "VELTRO_UPDATE_URL \"${url}\" must start with \"http://\", name a host, "
                        "end in \"/update/\" and have at most 61 characters")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  veltro_check_update_url("${VELTRO_UPDATE_URL}")
endif()
