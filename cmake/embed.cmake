# morvex_embed(<target> <symbol> <file> [BROTLI])
# Compiles the bytes of <file> into <target> as
#   extern const unsigned char <symbol>[]; extern const std::size_t <symbol>_size;
# (namespace-free, C++ linkage). With BROTLI the bytes are compressed first (brotli -q 11).
find_program(MORVEX_BROTLI_EXE brotli)
function(morvex_embed target symbol file)
  cmake_parse_arguments(E "BROTLI" "" "" ${ARGN})
  set(input ${file})
  if(E_BROTLI)
    if(NOT MORVEX_BROTLI_EXE)
      message(FATAL_ERROR "the brotli command is needed to compress ${file}")
    endif()
    set(input ${CMAKE_CURRENT_BINARY_DIR}/embed/${symbol}.br)
    # -n: the output keeps its own time; brotli would copy the input's, cut to whole seconds,
    # which leaves it older than its input and makes every build compress it again.
    add_custom_command(OUTPUT ${input}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/embed
      COMMAND ${MORVEX_BROTLI_EXE} -n -f -q 11 -o ${input} ${file}
      DEPENDS ${file} VERBATIM)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed/${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${input} -DOUT=${out} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
