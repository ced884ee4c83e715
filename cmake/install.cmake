# `cmake --install`: the library, its public headers, a CMake package
# (find_package(fat16) gives fat16::fat16) and a pkg-config file (fat16.pc).
# Everything installed is relocatable: both files find the headers and the
# library from where they themselves lie.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(FAT16_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/fat16)

install(TARGETS fat16 EXPORT fat16Targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT fat16Targets NAMESPACE fat16:: DESTINATION ${FAT16_PACKAGE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/fat16Config.cmake.in
  ${PROJECT_BINARY_DIR}/fat16Config.cmake
  INSTALL_DESTINATION ${FAT16_PACKAGE_DIR})
# A new major version may break callers, so only the same major version,
# no older than the one asked for, is taken. The version file also refuses
# a package built for pointers of another size (a host build for a 32-bit
# microcontroller's project).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fat16ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fat16Config.cmake ${PROJECT_BINARY_DIR}/fat16ConfigVersion.cmake
  DESTINATION ${FAT16_PACKAGE_DIR})

# pkg-config: the prefix is found from the .pc file's own folder, so that an
# install moved elsewhere (or made with --prefix) still finds its parts.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(FAT16_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  string(REGEX REPLACE "[^/]+" ".." pc_up "${pc_dir}")
  set(FAT16_PC_PREFIX "\${pcfiledir}/${pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(FAT16_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(FAT16_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/fat16.pc.in ${PROJECT_BINARY_DIR}/fat16.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/fat16.pc DESTINATION ${pc_dir})
