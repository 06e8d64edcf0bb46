# Run by cpack once the packages are built (CPACK_POST_BUILD_SCRIPTS): the
# host's package has /opt taken out; ravenhost-dev has nothing under /opt.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(name MATCHES "^ravenhost-dev_")
    continue()
  endif()
  execute_process(COMMAND sh ${CPACK_RAVEN_PACKAGING_DIR}/keep-opt.sh ${deb} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "keep-opt.sh failed on ${deb}")
  endif()
endforeach()
