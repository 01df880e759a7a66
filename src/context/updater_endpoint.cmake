# The release-manifest address compiled into the updater: an https address on the release host
# whose path is exactly /latest.json. The build includes this file; the tests also run it alone
# (cmake -DMORVEX_UPDATER_ENDPOINT=<address> -P updater_endpoint.cmake) with addresses it must
# refuse.
function(morvex_check_updater_endpoint address)
  if(NOT address MATCHES "^https://[^/?#]+/latest\\.json$")
    message(FATAL_ERROR "MORVEX_UPDATER_ENDPOINT must be an https address whose path is /latest.json, got \"${address}\"")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  morvex_check_updater_endpoint("${MORVEX_UPDATER_ENDPOINT}")
endif()
