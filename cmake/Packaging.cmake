# Debian packages (cpack -G DEB): lumivance-updater with Updater, lvctl and
# their rules, pages, completion and unit; lumivance-updater-tools with the
# stand-ins for a lab without a checkout. Dependencies come from the binaries
# (dpkg-shlibdeps), the version from the project.
set(CPACK_PACKAGE_NAME lumivance-updater)
set(CPACK_PACKAGE_VENDOR Morvanex)
set(CPACK_PACKAGE_CONTACT "Morvanex <support@morvanex.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL main tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME lumivance-updater)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME lumivance-updater-tools)
set(CPACK_DEBIAN_MAIN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_MAIN_DESCRIPTION
    "firmware update and maintenance tools for Lumivance modules
Updater discovers Morvanex Lumivance modules on USB, TCP/IP or behind a
router module, downloads firmware builds from an update server and updates
or recovers a module. lvctl lists, inspects, serves, watches and updates
modules. Includes udev rules that open the modules to the logged-in user
and the plugdev group, and a systemd unit that serves a module.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "stand-ins for Lumivance modules and their update server
A device simulator, a reference update server, a BIRD file tool and the
LPC17xx and i.MX RT1050 boot ROM stand-ins, in
 /usr/libexec/lumivance-updater, for labs without hardware.")
set(CPACK_DEBIAN_MAIN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/postinst ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
# The changelog's date: SOURCE_DATE_EPOCH when set, for reproducible packages.
string(TIMESTAMP UPDATER_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
include(CPack)
