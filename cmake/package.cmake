# The Debian package: what "cmake --install" puts where, and CPack's DEB
# generator around it (cmake --build build --target package). Included by
# the top-level list after the vtl target exists.
#
# The package holds the program in /usr/bin, its desktop entry, its icons in
# the hicolor theme (drawn from web/static/icon.svg), a manual page made from
# the program's own option table, a systemd user unit, and the copyright and
# changelog files Debian asks for. Depends comes from dpkg-shlibdeps.

include(GNUInstallDirs)

set(VTL_PACKAGE_NAME vantrel)
set(VTL_PACKAGE_MAINTAINER "Vantrel developers <vantrel@users.noreply.github.com>"
    CACHE STRING "the Maintainer field of the Debian package")
set(VTL_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packaging)
set(VTL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${VTL_PACKAGE_NAME})

install(TARGETS vtl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vtl.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vtl.service DESTINATION lib/systemd/user)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${VTL_DOC_DIR})

# The manual page, from the same option table as the usage text. Debian
# wants it compressed without a time stamp (gzip -n), as the changelog.
string(TIMESTAMP VTL_PACKAGE_DAY "%Y-%m-%d" UTC)
string(TIMESTAMP VTL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
add_executable(vtl_man EXCLUDE_FROM_ALL cmd/vtl-man/main.cpp cmd/vtl/cli.cpp)
target_link_libraries(vtl_man PRIVATE vtl_base)
find_program(VTL_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${VTL_PACKAGE_DIR}/vtl.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VTL_PACKAGE_DIR}
  COMMAND vtl_man ${PROJECT_VERSION} ${VTL_PACKAGE_DAY} > ${VTL_PACKAGE_DIR}/vtl.1
  COMMAND ${VTL_GZIP} -9nf ${VTL_PACKAGE_DIR}/vtl.1
  DEPENDS vtl_man
  COMMENT "manual page vtl.1")
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${VTL_PACKAGE_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${VTL_PACKAGE_DIR}/changelog.gz
  COMMAND ${VTL_GZIP} -9nkf ${VTL_PACKAGE_DIR}/changelog
  DEPENDS ${VTL_PACKAGE_DIR}/changelog
  COMMENT "package changelog")
set(VTL_PACKAGE_OUTPUTS ${VTL_PACKAGE_DIR}/vtl.1.gz ${VTL_PACKAGE_DIR}/changelog.gz)
install(FILES ${VTL_PACKAGE_DIR}/vtl.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VTL_PACKAGE_DIR}/changelog.gz DESTINATION ${VTL_DOC_DIR})

# The icons at the sizes desktops ask for, drawn from the program's own
# icon; without rsvg-convert only the scalable one is installed.
install(FILES ${CMAKE_SOURCE_DIR}/web/static/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME vtl.svg)
find_program(VTL_RSVG rsvg-convert)
if(VTL_RSVG)
  foreach(size 16 22 24 32 48 64 128 256 512)
    set(png ${VTL_PACKAGE_DIR}/icons/${size}x${size}/vtl.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VTL_PACKAGE_DIR}/icons/${size}x${size}
      COMMAND ${VTL_RSVG} -w ${size} -h ${size} -o ${png} ${CMAKE_SOURCE_DIR}/web/static/icon.svg
      DEPENDS ${CMAKE_SOURCE_DIR}/web/static/icon.svg
      COMMENT "icon ${size}x${size}")
    list(APPEND VTL_PACKAGE_OUTPUTS ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
else()
  message(STATUS "rsvg-convert not found: the package gets only the scalable icon")
endif()
add_custom_target(vtl_package_files ALL DEPENDS ${VTL_PACKAGE_OUTPUTS})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VTL_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Vantrel")
set(CPACK_PACKAGE_CONTACT ${VTL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download manager with many connections per file")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vantrel (vtl) runs in the background and keeps a list of downloads that
survives restarts. It fetches files over HTTP(S) and FTP with several
connections per file, resumes after a pause, a failure or a restart, and
fetches HLS streams and videos from video sites through yt-dlp and ffmpeg.
.
Its interface is a web page on the local machine, shown in a browser window;
a browser extension hands the browser's downloads to it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg, yt-dlp")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
