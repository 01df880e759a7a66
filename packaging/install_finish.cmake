# The last install step, run after every other install rule. No installed file keeps the
# build folder (morvex_forget_build_dir blanks it), and a stripped install (CPack,
# `cmake --install --strip`) also drops the compiler's .comment and .note sections, as Debian
# strips its own programs. Set by the install code before this: morvex_forget_build_dir and
# morvex_strip.
set(morvex_installed_files)
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  # The manifest names each file without DESTDIR (CPack installs into a DESTDIR).
  set(file "$ENV{DESTDIR}${file}")
  if(IS_SYMLINK "${file}" OR IS_DIRECTORY "${file}" OR NOT EXISTS "${file}")
    continue()
  endif()
  list(APPEND morvex_installed_files "${file}")
  if(CMAKE_INSTALL_DO_STRIP AND morvex_strip)
    file(READ "${file}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      execute_process(COMMAND "${morvex_strip}" --remove-section=.comment --remove-section=.note
        "${file}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "could not strip ${file}")
      endif()
    endif()
  endif()
endforeach()
if(morvex_installed_files)
  execute_process(COMMAND "${morvex_forget_build_dir}" ${morvex_installed_files}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not blank the build folder in the installed files")
  endif()
endif()
