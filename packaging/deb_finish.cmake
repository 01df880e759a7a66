# Run by CPack after it has made its packages; rebuilds each .deb with dpkg-deb, its content
# unchanged, after two corrections to its control part:
# - CPack counts what a link points to into the Installed-Size (bin/morvex counts the program
#   twice); the field is set to the size dpkg itself would count for the tree (each file or
#   link in KiB rounded up, one KiB for each folder).
# - CPack adds maintainer scripts that run ldconfig for any shared object under /usr/lib. The
#   only one is the program's own module in /usr/lib/morvex, which is loaded by its path and is
#   nothing ldconfig should know of, so scripts that do nothing else are left out.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(name ${package} NAME)
  set(work "${CPACK_TOPLEVEL_DIRECTORY}/installed-size/${name}")
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  execute_process(COMMAND dpkg-deb -R ${package} ${work} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not unpack ${package}")
  endif()

  set(kib 1)  # the tree's own top folder
  file(GLOB_RECURSE entries LIST_DIRECTORIES true ${work}/*)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^${work}/DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK ${entry})
      file(READ_SYMLINK ${entry} target)
      string(LENGTH "${target}" bytes)
    elseif(IS_DIRECTORY ${entry})
      math(EXPR kib "${kib} + 1")
      continue()
    else()
      file(SIZE ${entry} bytes)
    endif()
    math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
  endforeach()

  file(READ ${work}/DEBIAN/control control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
  file(WRITE ${work}/DEBIAN/control "${control}")
  foreach(script IN ITEMS postinst postrm)
    if(EXISTS ${work}/DEBIAN/${script})
      file(READ ${work}/DEBIAN/${script} text)
      string(REGEX REPLACE "#![^\n]*\n|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|ldconfig|fi|[ \t\n]" "" rest "${text}")
      if(rest STREQUAL "")
        file(REMOVE ${work}/DEBIAN/${script})
      endif()
    endif()
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b ${work} ${package}
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not rebuild ${package}")
  endif()
  file(REMOVE_RECURSE ${work})
endforeach()
