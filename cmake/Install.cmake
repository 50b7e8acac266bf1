# What `cmake --install` puts in place for other projects: the core library,
# its public headers under include/chipcrush/, a CMake package
# (find_package(chipcrush) gives chipcrush::core) and a pkg-config file; and,
# when chipcrush is built on its own, the two programs.
include(CMakePackageConfigHelpers)

install(TARGETS chipcrush_core EXPORT chipcrushTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
)
install(FILES ${CHIPCRUSH_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/chipcrush)

set(CHIPCRUSH_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/chipcrush)
install(EXPORT chipcrushTargets NAMESPACE chipcrush:: DESTINATION ${CHIPCRUSH_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/chipcrushConfig.cmake.in
  ${PROJECT_BINARY_DIR}/chipcrushConfig.cmake INSTALL_DESTINATION ${CHIPCRUSH_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/chipcrushConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/chipcrushConfig.cmake ${PROJECT_BINARY_DIR}/chipcrushConfigVersion.cmake
  DESTINATION ${CHIPCRUSH_PACKAGE_DIR})

# The pkg-config file finds the prefix from its own place, so that it stays
# right for any `cmake --install --prefix DIR`.
function(chipcrush_pc_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(CHIPCRUSH_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(CHIPCRUSH_PC_PREFIX "\${pcfiledir}/${up}")
endif()
chipcrush_pc_dir(CHIPCRUSH_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
chipcrush_pc_dir(CHIPCRUSH_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/chipcrush.pc.in ${PROJECT_BINARY_DIR}/chipcrush.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/chipcrush.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(CHIPCRUSH_TOP_LEVEL AND CHIPCRUSH_PROGRAMS)
  install(TARGETS chipcrush chipcrush-unpack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
