# Install rules: the library, the headers an application sees, a CMake
# package (find_package(orvn) gives the imported target orvn::orvn) and a
# pkg-config file.
include(CMakePackageConfigHelpers)

# The installed headers are the public interface: the umbrella header
# include/orvn.h and the headers under include/orvn/ (see
# cmake/public_headers.cmake, which refuses one that includes an internal
# header). Nothing under DB/ is installed.
include(${CMAKE_CURRENT_LIST_DIR}/public_headers.cmake)
orvn_check_public_headers(${PROJECT_SOURCE_DIR} ORVN_PUBLIC_HEADERS)
# A changed include line, or a header added, checks again on the next build.
file(GLOB _orvn_glob CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/orvn/*.h)
foreach(header IN LISTS ORVN_PUBLIC_HEADERS ITEMS include/orvn.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${header})
endforeach()
install(FILES ${ORVN_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvn)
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
