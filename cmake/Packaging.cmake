# The Linux install layout (`cmake --install`) and the Debian package (CPack).
#
#   <prefix>/bin/norvane                     -> ../lib/norvane/norvane
#   <prefix>/lib/norvane/{norvane,typst}     the program finds Typst beside itself
#   <prefix>/share/applications/             the launcher and the file-manager actions
#   <prefix>/share/kio/servicemenus/         the same actions for Dolphin
#   <prefix>/share/icons/hicolor/*/apps/     the icon, PNG sizes and SVG
#   <prefix>/share/metainfo/                 AppStream metadata
#   <prefix>/share/man/man1/, share/doc/norvane/
#
# The package's dependencies are the Debian runtime packages the executable
# and its window module link against (dpkg-shlibdeps) plus what it starts by
# name.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/PackagingWindows.cmake)
  return()
endif()
if(NOT TARGET norvane)
  return()
endif()

set(NORVANE_APP_ID org.norvane.Norvane)
set(_pkg_src ${CMAKE_SOURCE_DIR}/packaging/linux)
set(_pkg_gen ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_pkg_gen})

install(TARGETS norvane RUNTIME DESTINATION lib/norvane)
if(NORVANE_TYPST_COPY AND EXISTS ${NORVANE_TYPST_COPY})
  install(PROGRAMS ${NORVANE_TYPST_COPY} DESTINATION lib/norvane)
endif()
# A relative link keeps the layout valid under any prefix; the program
# resolves its real path, so Typst and config.ini are looked up beside it.
file(CREATE_LINK ../lib/norvane/norvane ${_pkg_gen}/norvane SYMBOLIC)
install(FILES ${_pkg_gen}/norvane DESTINATION bin)

install(FILES ${_pkg_src}/${NORVANE_APP_ID}.desktop DESTINATION share/applications)
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES ${_pkg_src}/icons/${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME ${NORVANE_APP_ID}.png)
endforeach()
install(FILES ${_pkg_src}/icons/scalable.svg DESTINATION share/icons/hicolor/scalable/apps RENAME ${NORVANE_APP_ID}.svg)

# SOURCE_DATE_EPOCH, when set, makes the date (and so the package) reproducible.
string(TIMESTAMP NORVANE_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${_pkg_src}/${NORVANE_APP_ID}.metainfo.xml ${_pkg_gen}/${NORVANE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${_pkg_gen}/${NORVANE_APP_ID}.metainfo.xml DESTINATION share/metainfo)

# The file-manager actions under the names the program writes per user at
# every start, so that the user's copies replace these rather than doubling
# the menu.
set(_convert "eFactura convert")
set(_pdf "Generează PDF")
set(_all_types "inode/directory;application/xml;text/xml;application/zip;")
file(WRITE ${_pkg_gen}/norvane-efactura-convert.desktop "[Desktop Entry]
Type=Application
Version=1.0
Name=zarn: ${_convert}
Comment=Norvane
Icon=${NORVANE_APP_ID}
Exec=norvane --efactura-convert %f
TryExec=norvane
MimeType=inode/directory;
NoDisplay=true
Terminal=false
")
file(WRITE ${_pkg_gen}/norvane-efactura-pdf.desktop "[Desktop Entry]
Type=Application
Version=1.0
Name=zarn: ${_pdf}
Comment=Norvane
Icon=${NORVANE_APP_ID}
Exec=norvane --efactura-pdf %f
TryExec=norvane
MimeType=${_all_types}
NoDisplay=true
Terminal=false
")
file(WRITE ${_pkg_gen}/norvane-efactura-folders.desktop "[Desktop Entry]
Type=Service
ServiceTypes=KonqPopupMenu/Plugin
X-KDE-ServiceTypes=KonqPopupMenu/Plugin
MimeType=inode/directory;
X-KDE-Submenu=zarn
Actions=efactura_convert;efactura_pdf;

[Desktop Action efactura_convert]
Name=${_convert}
Exec=norvane --efactura-convert %f

[Desktop Action efactura_pdf]
Name=${_pdf}
Exec=norvane --efactura-pdf %f
")
file(WRITE ${_pkg_gen}/norvane-efactura-files.desktop "[Desktop Entry]
Type=Service
ServiceTypes=KonqPopupMenu/Plugin
X-KDE-ServiceTypes=KonqPopupMenu/Plugin
MimeType=application/xml;text/xml;application/zip;
X-KDE-Submenu=zarn
Actions=efactura_pdf;

[Desktop Action efactura_pdf]
Name=${_pdf}
Exec=norvane --efactura-pdf %f
")
install(FILES ${_pkg_gen}/norvane-efactura-convert.desktop ${_pkg_gen}/norvane-efactura-pdf.desktop
        DESTINATION share/applications)
install(FILES ${_pkg_gen}/norvane-efactura-folders.desktop ${_pkg_gen}/norvane-efactura-files.desktop
        DESTINATION share/kio/servicemenus)

# Manual page and the documents Debian asks for, compressed as its policy says.
find_program(NORVANE_GZIP gzip)
configure_file(${_pkg_src}/norvane.1 ${_pkg_gen}/norvane.1 @ONLY)
string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${_pkg_gen}/changelog "norvane (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ZARN <contact@zarn.ro>  ${_changelog_date}
")
if(NORVANE_GZIP)
  foreach(f norvane.1 changelog)
    execute_process(COMMAND ${NORVANE_GZIP} -9nc ${_pkg_gen}/${f} OUTPUT_FILE ${_pkg_gen}/${f}.gz)
  endforeach()
  install(FILES ${_pkg_gen}/norvane.1.gz DESTINATION share/man/man1)
  install(FILES ${_pkg_gen}/changelog.gz DESTINATION share/doc/norvane)
endif()
install(FILES ${_pkg_src}/copyright DESTINATION share/doc/norvane)
install(FILES ${_pkg_src}/lintian-overrides DESTINATION share/lintian/overrides RENAME norvane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvane)
set(CPACK_PACKAGE_VENDOR ZARN)
set(CPACK_PACKAGE_CONTACT "ZARN <contact@zarn.ro>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "company correspondence with ANAF (SPV) kept on this computer")
set(CPACK_PACKAGE_DESCRIPTION "Norvane watches the qualified-certificate tokens in the smart-card
readers, lists the messages of ANAF's virtual private space (SPV) for every
company the user represents, and keeps each message and its PDF document in a
local archive, with cross-checked summaries of nine kinds of ANAF and Treasury
documents. It also converts e-Factura invoices into SAGA import files and PDFs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zarn.ro")
# The libraries linked are listed by PackagingWindowDeps.cmake.in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# Started by name: the browser for the sign-in and the file manager.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pcscd")
# The libraries the executable and its window module link.
get_target_property(_exe_dir norvane RUNTIME_OUTPUT_DIRECTORY)
set(NORVANE_EXECUTABLE ${_exe_dir}/norvane)
configure_file(${CMAKE_SOURCE_DIR}/cmake/PackagingWindowDeps.cmake.in ${_pkg_gen}/window_deps.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${_pkg_gen}/window_deps.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# `cpack` and the package test run after a build; they need not build
# every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
include(CPack)
