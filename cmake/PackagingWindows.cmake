# The Windows installer, Norvane-Setup-<version>.exe (NSIS, per user):
#   cmake --build build-windows --target installer
# tools/windows/installer.sh stages norvane.exe, node.exe and typst\ from
# this build's src folder and runs makensis on packaging/windows/norvane.nsi.
set(NORVANE_INSTALLER ${CMAKE_BINARY_DIR}/packaging/windows/Norvane-Setup-${PROJECT_VERSION}.exe)
add_custom_target(installer
  COMMAND ${CMAKE_SOURCE_DIR}/tools/windows/installer.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
  COMMENT "Building ${NORVANE_INSTALLER}"
  USES_TERMINAL VERBATIM)
if(TARGET norvane)
  add_dependencies(installer norvane)
endif()
