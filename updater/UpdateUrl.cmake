# The rule for an update base URL: "http://", a host, a path ending in "/update/", at most 61
# characters (file URLs are the base, a name of up to 63 characters and ".gz" in 128 bytes).
# Included by the build; run as a script (cmake -DVELTRO_UPDATE_URL=... -P) it checks one URL,
# naming the URL after VELTRO_URL_SUBJECT when that is given (scripts/release says "--url").

# Sets <out_var> to the first part of the rule that <url> breaks, worded to follow the URL, or to
# the empty string when it keeps the whole rule.
function(veltro_update_url_problem url out_var)
  set(length_max 61)
  string(LENGTH "${url}" len)
  set(problem "")
  if(NOT url MATCHES "^http://")
    set(problem "must start with \"http://\"")
  elseif(NOT url MATCHES "^http://[^/]+")
    set(problem "must name a host after \"http://\"")
  elseif(NOT url MATCHES "^http://[^/]+(/.*)?/update/$")
    set(problem "must end in \"/update/\"")
  elseif(len GREATER length_max)
    set(problem "has ${len} characters; at most ${length_max} fit")
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()

function(veltro_check_update_url url)
  veltro_update_url_problem("${url}" problem)
  if(problem)
    set(subject VELTRO_UPDATE_URL)
    if(VELTRO_URL_SUBJECT)
      set(subject "${VELTRO_URL_SUBJECT}")
    endif()
    message(FATAL_ERROR "${subject} \"${url}\" ${problem}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  veltro_check_update_url("${VELTRO_UPDATE_URL}")
endif()
