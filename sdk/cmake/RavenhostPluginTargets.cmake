# How a ravenhost plug-in is built, for this tree (sdk/CMakeLists.txt) and for
# authors (RavenhostPluginConfig.cmake of ravenhost-dev) alike, so that both
# get the same flags.
#
#   ravenhost_plugin_flags(TARGET)      the INTERFACE settings of ravenhost::plugin
#   ravenhost_add_plugin(NAME src...)   NAME.so: a module, no "lib" prefix,
#                                       only the exports visible
#   ravenhost_add_plugtest(TEST PLUGIN CASES)
#                                       a CTest test running PLUGIN's cases
#                                       through ravenhost-plugtest
# The caller defines ravenhost::plugin and RAVENHOST_PLUGTEST_EXECUTABLE first.

function(ravenhost_plugin_flags target)
  # The host dlopens the module: position-independent, and nothing but the
  # exports (which mark themselves visible) leaves it.
  target_compile_options(${target} INTERFACE -fPIC -fvisibility=hidden
                         $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
endfunction()

function(ravenhost_add_plugin name)
  if(NOT ARGN)
    message(FATAL_ERROR "ravenhost_add_plugin(${name}): no source files")
  endif()
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE ravenhost::plugin)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

function(ravenhost_add_plugtest test plugin cases)
  add_test(NAME ${test}
    COMMAND ${RAVENHOST_PLUGTEST_EXECUTABLE} $<TARGET_FILE:${plugin}> --cases ${cases})
endfunction()
