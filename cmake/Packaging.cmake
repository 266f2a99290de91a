# What `make package` puts into the deb and the rpm (scripts/package.sh runs CPack on this build):
# the program in /usr/bin, its launcher entry, which also takes the program's URL scheme, its icons
# in the hicolor theme and its documentation. Each package's copy of the program learns its
# package kind from cmake/PackageKind.cmake, which CPack runs for each package before it packs.
set(dira_package_name tillerform-dira)
set(dira_app_id com.tillerform.dira)
set(dira_packaging ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS tillerform-dira RUNTIME DESTINATION bin)
install(FILES ${dira_packaging}/${dira_app_id}.desktop DESTINATION share/applications)
# Every size we have; the 256-pixel picture also serves as the 128-pixel one at scale 2.
foreach(icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;128x128@2"
                      "128x128@2x.png;256x256")
  list(GET icon 0 file)
  list(GET icon 1 folder)
  install(FILES ${PROJECT_SOURCE_DIR}/app/icons/${file}
          DESTINATION share/icons/hicolor/${folder}/apps RENAME ${dira_app_id}.png)
endforeach()

# Debian keeps a package's changelog compressed, made the same way each time (no name or time
# of its own in the gzip header).
set(dira_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${dira_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9nc '${dira_packaging}/changelog' > '${dira_changelog_gz}'"
  DEPENDS ${dira_packaging}/changelog
  COMMENT "Compressing the package's changelog"
  VERBATIM)
add_custom_target(dira_changelog ALL DEPENDS ${dira_changelog_gz})
install(FILES ${dira_packaging}/copyright ${dira_changelog_gz}
        DESTINATION share/doc/${dira_package_name})

set(CPACK_PACKAGE_NAME ${dira_package_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tillerform")
set(CPACK_PACKAGE_CONTACT "Tillerform Dira developers <dira@tillerform.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print agent for the Tillerform service")
# The long description in lines of at most 80 characters, as Debian's tools want it.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Tillerform Dira: sends prints from Tillerform to the printers on your network."
  "It links this computer to a Tillerform account and receives that account's"
  "print jobs. It sends each job to a printer on the network (PrusaLink,"
  "OctoPrint, Moonraker, or a Bambu Lab printer through Bambu Connect) or opens"
  "it in a slicer, watches the print and reports back. It lives in the system"
  "tray, with one small window.")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB RPM)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageKind.cmake)
set(CPACK_DIRA_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_DIRA_SOURCE_DIR ${PROJECT_SOURCE_DIR})

# Debian: the libraries come from dpkg-shlibdeps; the rest is what the program starts or talks to
# at run time. xdg-utils opens pages and files; a Secret Service keeps the link's token (without
# one it goes into a private file), Avahi finds printers, a notification server shows notices,
# and pkexec asks for the rights an update's install needs. The tray speaks the desktop's own
# protocols (StatusNotifierItem with dbusmenu, else the XEmbed status icon), so it needs nothing
# beyond the libraries.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "gnome-keyring | keepassxc, avahi-daemon, notification-daemon, pkexec")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tillerform.com/dira")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# RPM: rpmbuild finds the libraries itself. The run-time helpers above are left out: CPack asks
# the rpm command whether rpmbuild takes weak dependencies, which Debian's rpm, without a
# database of its own, never says. The shared folders of the desktop belong to the system's own
# packages, and the build-id links would only clash with other packages' debug files.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "unstated")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_URL "https://tillerform.com/dira")
set(CPACK_RPM_PACKAGE_REQUIRES "xdg-utils")
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/applications
  /usr/share/icons
  /usr/share/icons/hicolor
  /usr/share/icons/hicolor/32x32
  /usr/share/icons/hicolor/32x32/apps
  /usr/share/icons/hicolor/128x128
  /usr/share/icons/hicolor/128x128/apps
  /usr/share/icons/hicolor/128x128@2
  /usr/share/icons/hicolor/128x128@2/apps
  /usr/share/icons/hicolor/256x256
  /usr/share/icons/hicolor/256x256/apps
  /usr/share/doc)

include(CPack)
