# libFuzzer targets for every parser of outside input (tests/fuzz/), built with clang. Every
# library is compiled with the fuzzer's coverage instrumentation and AddressSanitizer and
# UndefinedBehaviorSanitizer, so that a fault anywhere under a parser shows. tools/fuzz.sh
# configures such a build folder and runs the targets. The top folder adds tests/fuzz once the
# libraries are known.
option(MORVEX_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(MORVEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MORVEX_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
