# The rule for the client's time-outs: whole seconds from 1 to 86400 (a day). Included by the
# build; run as a script (cmake -DVELTRO_CONNECT_TIMEOUT=... -DVELTRO_STALL_TIMEOUT=... -P) it
# checks the values given.
function(veltro_check_timeout name value)
  if(NOT value MATCHES "^[1-9][0-9]*$" OR value GREATER 86400)
    message(FATAL_ERROR "${name} \"${value}\" must be whole seconds from 1 to 86400")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(var VELTRO_CONNECT_TIMEOUT VELTRO_STALL_TIMEOUT)
    if(DEFINED ${var})
      veltro_check_timeout(${var} "${${var}}")
    endif()
  endforeach()
endif()
