# The public headers are include/orvn.h and include/orvn/*.h: the interface an
# application programs against, and the only headers installed. Everything
# under DB/ is the engine's inside, so a public header must include nothing
# from there (nor a public header that does not exist): the installed
# package would not compile.
#
# orvn_check_public_headers(ROOT OUT) fails the configure step on such an
# include in ROOT's public headers and sets OUT to the headers under
# include/orvn/, relative to ROOT. Run as a script it checks one tree:
#   cmake -DORVN_ROOT=<dir> -P cmake/public_headers.cmake
function(orvn_check_public_headers root out)
  file(GLOB headers RELATIVE ${root} ${root}/include/orvn/*.h)
  foreach(header IN LISTS headers ITEMS include/orvn.h)
    file(STRINGS ${root}/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" inc "${line}")
      if(inc MATCHES "^DB/")
        message(FATAL_ERROR "${header} is a public header and includes the internal header ${inc}")
      endif()
      if(inc MATCHES "^orvn[/.]" AND NOT EXISTS ${root}/include/${inc})
        message(FATAL_ERROR "${header} includes ${inc}, which is not a public header")
      endif()
    endforeach()
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  orvn_check_public_headers(${ORVN_ROOT} headers)
  message(STATUS "public headers: include/orvn.h ${headers}")
endif()
