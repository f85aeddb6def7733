# The packager named in the packages' Maintainer field and changelog, found as Debian's own
# tools find it: DEBFULLNAME and DEBEMAIL (DEBEMAIL may carry the name too, as
# "Name <address>"), else git's user.name and user.email. Read when the packages are built
# (by cpack), not when the build is configured, so a build needs neither.
#
# vmx_package_maintainer(RESULT ERROR) sets RESULT to "Name <address>", or leaves it empty and
# sets ERROR to what is missing or wrong. As a script (cmake -P maintainer.cmake) it prints the
# result, or the error with exit status 1.

# A host that mail can reach: two or more labels, and none of the placeholders of a machine
# that was never given a mail name.
function(vmx_mail_host_ok host result)
  set(label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
  if(host MATCHES "^(${label}\\.)+${label}$"
     AND NOT host MATCHES "(^|\\.)(localhost|localdomain|invalid)$")
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(vmx_package_maintainer result error)
  set(${result} "" PARENT_SCOPE)
  set(name "$ENV{DEBFULLNAME}")
  set(mail "$ENV{DEBEMAIL}")
  set(origin "DEBFULLNAME and DEBEMAIL")
  if(mail MATCHES "^([^<>]*[^<> ]) *<([^<>]*)>$")
    if(name STREQUAL "")
      set(name "${CMAKE_MATCH_1}")
    endif()
    set(mail "${CMAKE_MATCH_2}")
  endif()
  if(name STREQUAL "" OR mail STREQUAL "")
    find_program(VMX_GIT git)
    set(name "")
    set(mail "")
    if(VMX_GIT)
      execute_process(COMMAND ${VMX_GIT} config user.name OUTPUT_VARIABLE name
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND ${VMX_GIT} config user.email OUTPUT_VARIABLE mail
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    set(origin "git's user.name and user.email")
  endif()
  if(name STREQUAL "" OR mail STREQUAL "")
    string(CONCAT text
           "no maintainer for the packages: set DEBFULLNAME and DEBEMAIL as for Debian's own "
           "tools (DEBFULLNAME=\"Your Name\" DEBEMAIL=you@example.org), or git's user.name "
           "and user.email (git config --global user.email you@example.org)")
    set(${error} "${text}" PARENT_SCOPE)
    return()
  endif()
  if(name MATCHES "[<>]")
    set(${error} "the maintainer's name from ${origin} holds '<' or '>': '${name}'" PARENT_SCOPE)
    return()
  endif()
  set(host "")
  if(mail MATCHES "^[^@<> ]+@([^@<> ]+)$")
    set(host "${CMAKE_MATCH_1}")
  endif()
  vmx_mail_host_ok("${host}" host_ok)
  if(NOT host_ok)
    string(CONCAT text "the maintainer's address from ${origin} is '${mail}', which mail "
           "cannot reach: give one of the form user@host.domain")
    set(${error} "${text}" PARENT_SCOPE)
    return()
  endif()
  set(${result} "${name} <${mail}>" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  vmx_package_maintainer(maintainer problem)
  if(maintainer STREQUAL "")
    message(FATAL_ERROR "${problem}")
  endif()
  message("${maintainer}")
endif()
