# Dependencies of the Windows cross build. nlohmann/json, spdlog and fmt are header-only
# libraries on Debian: their headers serve the cross compiler too, through a folder of links
# that holds only them (the rest of /usr/include belongs to the host's C library).
set(MORVEX_WIN_INCLUDE ${CMAKE_BINARY_DIR}/win-include)
file(MAKE_DIRECTORY ${MORVEX_WIN_INCLUDE})
foreach(dir nlohmann fmt spdlog)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run tools/deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${MORVEX_WIN_INCLUDE}/${dir} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${MORVEX_WIN_INCLUDE})

# Debian's spdlog is configured for an external fmt; both are used header-only here.
add_library(spdlog::spdlog INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${MORVEX_WIN_INCLUDE}
  INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1;SPDLOG_HEADER_ONLY=1")

# Unicode Win32 API everywhere; no min/max macros from windows.h.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)

# GCC 12's -Wrestrict misfires on libstdc++'s string concatenation at -O2 (a known false
# positive that the mingw build hits in the URL code); it stays on in the Linux build.
target_compile_options(morvex_warnings INTERFACE -Wno-restrict)
