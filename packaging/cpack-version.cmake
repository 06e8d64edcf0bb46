# Read by cpack for each generator: RAVEN_DEB_VERSION in the environment names
# the package version (tests build one tree twice to try an upgrade); the
# dev package recommends the host of its own version.
if(DEFINED ENV{RAVEN_DEB_VERSION})
  set(CPACK_DEBIAN_PACKAGE_VERSION "$ENV{RAVEN_DEB_VERSION}")
  set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "ravenhost (= $ENV{RAVEN_DEB_VERSION})")
endif()
