# ravenhost-dev: the plug-in authors' kit, as it installs under /usr.
set(RAVEN_DEV_LIB_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
set(dev_cmake_dir usr/${RAVEN_DEV_LIB_DIR}/cmake/RavenhostPlugin)
set(sdk_dir ${CMAKE_SOURCE_DIR}/sdk)

install(DIRECTORY ${sdk_dir}/include/ravenhost ${CMAKE_BINARY_DIR}/sdk/include/ravenhost
        DESTINATION usr/include COMPONENT dev)
install(TARGETS ravenhost_plugtest ARCHIVE DESTINATION usr/${RAVEN_DEV_LIB_DIR} COMPONENT dev)
install(TARGETS ravenhost-plugtest RUNTIME DESTINATION usr/bin COMPONENT dev)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/ravenhost-plugin/ravenhost-plugin DESTINATION usr/bin COMPONENT dev)

configure_file(${sdk_dir}/cmake/RavenhostPluginConfig.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/dev/RavenhostPluginConfig.cmake @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/dev/RavenhostPluginConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dev/RavenhostPluginConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/dev/RavenhostPluginConfigVersion.cmake
              ${sdk_dir}/cmake/RavenhostPluginTargets.cmake
        DESTINATION ${dev_cmake_dir} COMPONENT dev)
configure_file(${sdk_dir}/cmake/ravenhost-plugin.pc.in ${CMAKE_CURRENT_BINARY_DIR}/dev/ravenhost-plugin.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dev/ravenhost-plugin.pc
        DESTINATION usr/${RAVEN_DEV_LIB_DIR}/pkgconfig COMPONENT dev)

# The guide of plugins/example/README.md as ravenhost-plugins(7).
set(dev_gz_files)
configure_file(man/ravenhost-plugins.7 ${doc_out}/ravenhost-plugins.7 @ONLY)
add_custom_command(OUTPUT ${doc_out}/ravenhost-plugins.7.gz
  COMMAND gzip -9nc ${doc_out}/ravenhost-plugins.7 > ${doc_out}/ravenhost-plugins.7.gz
  DEPENDS ${doc_out}/ravenhost-plugins.7)
list(APPEND dev_gz_files ${doc_out}/ravenhost-plugins.7.gz)
install(FILES ${doc_out}/ravenhost-plugins.7.gz DESTINATION usr/share/man/man7 COMPONENT dev)
foreach(page ravenhost-plugin.1 ravenhost-plugtest.1)
  configure_file(man/${page} ${doc_out}/${page} @ONLY)
  add_custom_command(OUTPUT ${doc_out}/${page}.gz
    COMMAND gzip -9nc ${doc_out}/${page} > ${doc_out}/${page}.gz
    DEPENDS ${doc_out}/${page})
  list(APPEND dev_gz_files ${doc_out}/${page}.gz)
  install(FILES ${doc_out}/${page}.gz DESTINATION usr/share/man/man1 COMPONENT dev)
endforeach()
install(FILES ${doc_out}/changelog.gz ${CMAKE_CURRENT_SOURCE_DIR}/copyright
        DESTINATION usr/share/doc/ravenhost-dev COMPONENT dev)
