# Run by cpack once the package is built (CPACK_POST_BUILD_SCRIPTS).
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND sh ${CPACK_RAVEN_PACKAGING_DIR}/keep-opt.sh ${deb} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "keep-opt.sh failed on ${deb}")
  endif()
endforeach()
