# The program links ICU statically, and the platform's ICU data archive is 30 MB of which the
# program needs one item: the UTS #46 mapping that the domain-to-ASCII step opens (character
# properties and property names are compiled into the ICU library itself). This makes a data
# package of just that item from the platform's own archive, with ICU's own tool, and gives it
# under the symbol the ICU library looks its data up by.
#
#   morvex_icu_data(<target> <icu version>)  a static library that stands for libicudata
function(morvex_icu_data target version)
  string(REGEX MATCH "^[0-9]+" major "${version}")
  set(name "icudt${major}l")
  set(items uts46.nrm)
  find_program(MORVEX_ICUPKG icupkg PATHS /usr/sbin /usr/bin REQUIRED)
  find_library(MORVEX_ICUDATA_ARCHIVE NAMES libicudata.a REQUIRED)
  set(dir ${CMAKE_BINARY_DIR}/icu-data)
  set(dat ${dir}/out/${name}.dat)
  file(MAKE_DIRECTORY ${dir}/work ${dir}/out)
  add_custom_command(OUTPUT ${dat}
    COMMAND ${CMAKE_COMMAND} -E rm -rf items ${dat}
    COMMAND ${CMAKE_COMMAND} -E make_directory items
    COMMAND ${CMAKE_AR} x ${MORVEX_ICUDATA_ARCHIVE} ${name}_dat.o
    COMMAND ${CMAKE_OBJCOPY} -O binary -j .rodata ${name}_dat.o ${name}.dat
    COMMAND ${MORVEX_ICUPKG} -x ${items} -d items ${name}.dat
    COMMAND ${MORVEX_ICUPKG} -tl -s items -a ${items} new ${dat}
    WORKING_DIRECTORY ${dir}/work
    DEPENDS ${MORVEX_ICUDATA_ARCHIVE}
    COMMENT "ICU data: ${items}"
    VERBATIM)
  set(src ${dir}/icu_data.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Made by cmake/icu_data.cmake.
__asm__(\".section .rodata\\n.balign 16\\n.globl icudt${major}_dat\\n\"
        \".type icudt${major}_dat, @object\\nicudt${major}_dat:\\n.incbin \\\"${dat}\\\"\\n\"
        \".size icudt${major}_dat, .-icudt${major}_dat\\n.previous\\n\");
")
  set_source_files_properties(${src} PROPERTIES OBJECT_DEPENDS ${dat})
  add_custom_target(${target}_file DEPENDS ${dat})
  add_library(${target} STATIC ${src})
  add_dependencies(${target} ${target}_file)
endfunction()
