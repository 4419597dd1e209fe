# The program's one version: the API and the log report it, the Windows resources and the
# packages carry it. The numbers come from project(); PAVENOR_VERSION_LABEL marks a pre-release
# ("" for a final one).
if(PAVENOR_VERSION_LABEL)
  set(PAVENOR_VERSION "${PROJECT_VERSION}-${PAVENOR_VERSION_LABEL}")
else()
  set(PAVENOR_VERSION "${PROJECT_VERSION}")
endif()
configure_file("${CMAKE_SOURCE_DIR}/cmake/version.h.in"
               "${CMAKE_BINARY_DIR}/generated/core/version.h" @ONLY)
