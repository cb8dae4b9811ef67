# Installation as a Linux desktop application, and the Debian package made from it.
#
#   <prefix>/bin/vantrel                      the application
#   <prefix>/libexec/vantrel/                 helper programs the application starts
#   <prefix>/share/vantrel/                   the files that ship beside it (found from bin/ at run time)
#   <prefix>/share/applications/              the desktop entry
#   <prefix>/share/icons/hicolor/             the icon, scalable and in the usual sizes
#   <prefix>/share/mime/packages/             the project archive's file type
#   <prefix>/share/metainfo/                  the software centre's description
#
# Only the application and what it reads are installed: test programs, benchmarks and the
# build's tools stay in the build folder.
include(GNUInstallDirs)
if(NOT TARGET vantrel)
  return()
endif()

set(VANTREL_APP_ID com.vantrel.app)
set(VANTREL_RELEASE_DATE 2026-12-19)
set(_linux ${CMAKE_SOURCE_DIR}/packaging/linux)

install(TARGETS vantrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET vantrel-speech-worker)
  install(TARGETS vantrel-speech-worker RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vantrel)
endif()

# The resource folder: what the build folder holds beside bin/ for the application to read.
set(_share ${CMAKE_INSTALL_DATADIR}/vantrel)
install(DIRECTORY ${CMAKE_BINARY_DIR}/dictionaries ${CMAKE_BINARY_DIR}/dictionary-catalog
        DESTINATION ${_share})
# The packs the build made; only the pack files themselves, not what their making keeps.
install(DIRECTORY ${CMAKE_BINARY_DIR}/packs DESTINATION ${_share}
        FILES_MATCHING PATTERN "*.gz" PATTERN "*.tar.gz" PATTERN "*.tar" PATTERN "*.zip" PATTERN "*.jsonl"
        PATTERN "cache" EXCLUDE PATTERN ".cache" EXCLUDE)
# The agents' bridge as the application installs it; its bytes are pinned, so it is copied as built.
install(DIRECTORY ${CMAKE_BINARY_DIR}/mcp-release DESTINATION ${_share} USE_SOURCE_PERMISSIONS)

install(FILES ${_linux}/${VANTREL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_linux}/${VANTREL_APP_ID}.mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
        RENAME ${VANTREL_APP_ID}.xml)
configure_file(${_linux}/${VANTREL_APP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/${VANTREL_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${VANTREL_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Icons, made from the application's logo at build time.
set(_logo ${CMAKE_SOURCE_DIR}/frontend/src/assets/logo.svg)
install(FILES ${_logo} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${VANTREL_APP_ID}.svg)
find_program(VANTREL_RSVG_CONVERT rsvg-convert)
if(VANTREL_RSVG_CONVERT)
  set(_icons)
  foreach(size 16 24 32 48 64 128 256 512)
    set(_png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${VANTREL_APP_ID}.png)
    add_custom_command(OUTPUT ${_png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${VANTREL_RSVG_CONVERT} -w ${size} -h ${size} ${_logo} -o ${_png}
      DEPENDS ${_logo} VERBATIM)
    list(APPEND _icons ${_png})
    install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(vantrel_icons ALL DEPENDS ${_icons})
else()
  message(WARNING "rsvg-convert is missing (librsvg2-bin): the installation gets only the scalable icon")
endif()

# The Debian package: `cpack -G DEB` in the build folder (scripts/package).
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "The Vantrel developers")
set(CPACK_PACKAGE_CONTACT "The Vantrel developers <developers@vantrel.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Write novels and other book-length work")
set(CPACK_PACKAGE_DESCRIPTION
    "Vantrel keeps each book as a project folder of Markdown documents in a binder, with a story bible, comments, snapshots, backups and a search index, and compiles the manuscript to PDF, EPUB and DOCX.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION editors)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://vantrel.app/)
# The libraries the programs link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the application runs or reads at run time without linking it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "espeak-ng-data, shared-mime-info, hicolor-icon-theme")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "rclone, default-jre-headless, xdg-utils")
include(CPack)
