# Install rules: the library, the headers an application sees, a CMake
# package (find_package(orvn) gives the imported target orvn::orvn) and a
# pkg-config file.
include(CMakePackageConfigHelpers)

# The installed headers are the umbrella header and everything it includes,
# followed include by include. Internal headers that no public header
# reaches stay out of the installed tree.
function(orvn_header_closure out)
  set(todo ${ARGN})
  set(seen "")
  while(todo)
    list(POP_FRONT todo header)
    if(header IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"DB/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"(DB/[^\"]+)\".*$" "\\1" inc "${line}")
      if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${inc})
        message(FATAL_ERROR "${header} includes ${inc}, which does not exist")
      endif()
      list(APPEND todo ${inc})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Scanned at configure time: a changed include line in any of these files
# re-runs the scan on the next build.
# The headers under include/orvn/ are public by design and installed whole.
file(GLOB ORVN_OWN_HEADERS CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include/orvn/*.h)
orvn_header_closure(ORVN_PUBLIC_HEADERS include/orvn.h ${ORVN_OWN_HEADERS})
list(REMOVE_ITEM ORVN_PUBLIC_HEADERS include/orvn.h ${ORVN_OWN_HEADERS})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/include/orvn.h)
install(FILES ${ORVN_OWN_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvn)
foreach(header IN LISTS ORVN_PUBLIC_HEADERS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${header})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
endforeach()
install(FILES include/orvn.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS orvn EXPORT orvnTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(ORVN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvn)
install(EXPORT orvnTargets NAMESPACE orvn:: DESTINATION ${ORVN_CMAKE_DIR})
configure_package_config_file(cmake/orvnConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/orvnConfig.cmake
                              INSTALL_DESTINATION ${ORVN_CMAKE_DIR})
# 0.x releases may change the interface between minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvnConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvnConfig.cmake ${PROJECT_BINARY_DIR}/orvnConfigVersion.cmake
        DESTINATION ${ORVN_CMAKE_DIR})

# pkg-config: the prefix is found relative to the .pc file, so the file stays
# right when the prefix is chosen at install time (cmake --install --prefix).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ORVN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ORVN_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ORVN_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(ORVN_PC_PREFIX "\${pcfiledir}/${up}")
  set(ORVN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(ORVN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A static library carries its dependencies into every link; a shared one
# brings them itself.
if(BUILD_SHARED_LIBS)
  set(ORVN_PC_REQUIRES "Requires.private: zlib")
  set(ORVN_PC_LIBS "Libs: -L\${libdir} -lorvn\nLibs.private: -pthread")
else()
  set(ORVN_PC_REQUIRES "Requires: zlib")
  set(ORVN_PC_LIBS "Libs: -L\${libdir} -lorvn -pthread")
endif()
configure_file(cmake/orvn.pc.in ${PROJECT_BINARY_DIR}/orvn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
