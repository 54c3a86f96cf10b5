# Install rules, Linux desktop integration and packages.
#
# Everything a package shows about the application -- name, version,
# identifier, icons -- comes from desktop/config.json (already read into
# TAVRINE_CONFIG_JSON by the top-level CMakeLists.txt), so that the package,
# the launcher entry, the software-centre metadata and the compiled-in
# configuration can never disagree.

include(GNUInstallDirs)

set(_tavrine_config_dir ${CMAKE_SOURCE_DIR}/desktop)

# Reads one configuration value; `default` when the key is absent or null.
function(tavrine_config_get out default)
  string(JSON _value ERROR_VARIABLE _error GET "${TAVRINE_CONFIG_JSON}" ${ARGN})
  if(_error OR _value STREQUAL "" OR _value STREQUAL "null")
    set(_value "${default}")
  endif()
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()

tavrine_config_get(TAVRINE_PRODUCT_NAME "" identity productName)
tavrine_config_get(TAVRINE_PACKAGE_NAME "" identity package name)
tavrine_config_get(_bundle_active OFF bundle active)
tavrine_config_get(_bundle_formats all bundle formats)
if(TAVRINE_PRODUCT_NAME STREQUAL "" OR TAVRINE_PACKAGE_NAME STREQUAL "")
  message(FATAL_ERROR "desktop/config.json: identity.productName and identity.package.name are required")
endif()

# project() names a version too; CPack and find_package users see that one.
# It must be the configuration's, or the package and the app would disagree.
if(NOT PROJECT_VERSION STREQUAL TAVRINE_VERSION)
  message(FATAL_ERROR "project(VERSION ${PROJECT_VERSION}) differs from identity.version "
                      "\"${TAVRINE_VERSION}\" in desktop/config.json")
endif()

# The default address of the real service: published metadata (homepage,
# screenshot) points there even when a test build overrides TAVRINE_SERVICE_URL.
string(JSON _published_url GET "${TAVRINE_CONFIG_JSON}" service baseUrl)

# Texts a software centre and the package manager show. The bundle's short and
# long descriptions win when the configuration sets them.
tavrine_config_get(TAVRINE_SUMMARY
  "Keep the ${TAVRINE_PRODUCT_NAME} overlay floating above your windows"
  bundle shortDescription)
tavrine_config_get(TAVRINE_DESCRIPTION
  "${TAVRINE_PRODUCT_NAME} shows the ${TAVRINE_PRODUCT_NAME} overlay in frameless, transparent windows that stay above your other windows. Paste your bridge token once; it is kept in your desktop's keyring (the Secret Service), so later starts go straight to the overlay. An icon in the status area shows and hides the windows, opens more of them, reloads them, pins them on top and switches to another token."
  bundle longDescription)

# The executable, and the names the desktop knows it by. GTK names the X11
# class of every window after the program name (g_set_prgname, set from
# identity.package.name) with its first letter in upper case; launchers and
# taskbars group windows under the entry whose StartupWMClass is that class.
set(TAVRINE_EXECUTABLE tavrine-desktop)
string(SUBSTRING "${TAVRINE_PACKAGE_NAME}" 0 1 _first)
string(SUBSTRING "${TAVRINE_PACKAGE_NAME}" 1 -1 _rest)
string(TOUPPER "${_first}" _first)
set(TAVRINE_WM_CLASS "${_first}${_rest}")

# AppStream wants a release date. Builds that must be reproducible set
# SOURCE_DATE_EPOCH, which string(TIMESTAMP) honours.
string(TIMESTAMP _today "%Y-%m-%d" UTC)
set(TAVRINE_RELEASE_DATE "${_today}" CACHE STRING "Release date of this version in the AppStream metadata (YYYY-MM-DD)")
set(TAVRINE_SCREENSHOT_URL "${_published_url}/desktop/screenshots/main.png"
    CACHE STRING "Published screenshot that software centres show")
set(TAVRINE_HOMEPAGE_URL "${_published_url}" CACHE STRING "Homepage named in the package and AppStream metadata")

function(tavrine_xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
tavrine_xml_escape(TAVRINE_PRODUCT_NAME_XML "${TAVRINE_PRODUCT_NAME}")
tavrine_xml_escape(TAVRINE_SUMMARY_XML "${TAVRINE_SUMMARY}")
tavrine_xml_escape(TAVRINE_DESCRIPTION_XML "${TAVRINE_DESCRIPTION}")
tavrine_xml_escape(TAVRINE_SCREENSHOT_URL_XML "${TAVRINE_SCREENSHOT_URL}")
tavrine_xml_escape(TAVRINE_HOMEPAGE_URL_XML "${TAVRINE_HOMEPAGE_URL}")

# --- what `cmake --install` puts on the system ---------------------------------
set(_integration_dir ${CMAKE_BINARY_DIR}/packaging)
set(TAVRINE_DESKTOP_FILE ${_integration_dir}/${TAVRINE_APP_ID}.desktop)
set(TAVRINE_METAINFO_FILE ${_integration_dir}/${TAVRINE_APP_ID}.metainfo.xml)
configure_file(${CMAKE_SOURCE_DIR}/packaging/tavrine.desktop.in ${TAVRINE_DESKTOP_FILE} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/tavrine.metainfo.xml.in ${TAVRINE_METAINFO_FILE} @ONLY)

install(TARGETS tavrine-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TAVRINE_DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${TAVRINE_METAINFO_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Bundle icons: each PNG goes into the hicolor theme under the size it really
# has (read from its header, so "128x128@2x.png" lands in 256x256), named after
# the application identifier as the desktop entry's Icon= says. The .icns and
# .ico are the macOS and Windows bundles' (docs/macos-bundle.md).
string(JSON _icon_count LENGTH "${TAVRINE_CONFIG_JSON}" bundle icons)
set(_icon_sizes "")
if(_icon_count GREATER 0)
  math(EXPR _last "${_icon_count} - 1")
  foreach(_i RANGE ${_last})
    string(JSON _icon GET "${TAVRINE_CONFIG_JSON}" bundle icons ${_i})
    set(_path ${_tavrine_config_dir}/${_icon})
    if(NOT EXISTS ${_path})
      message(FATAL_ERROR "desktop/config.json: bundle icon ${_icon} does not exist")
    endif()
    if(NOT _icon MATCHES "\\.png$")
      continue()
    endif()
    file(READ ${_path} _header LIMIT 24 HEX)
    string(SUBSTRING "${_header}" 0 16 _magic)
    string(SUBSTRING "${_header}" 24 8 _chunk)
    if(NOT _magic STREQUAL "89504e470d0a1a0a" OR NOT _chunk STREQUAL "49484452")
      message(FATAL_ERROR "bundle icon ${_icon} is not a PNG")
    endif()
    string(SUBSTRING "${_header}" 32 8 _w)
    string(SUBSTRING "${_header}" 40 8 _h)
    math(EXPR _w "0x${_w}")
    math(EXPR _h "0x${_h}")
    if(NOT _w EQUAL _h)
      message(FATAL_ERROR "bundle icon ${_icon} is ${_w}x${_h}; theme icons are square")
    endif()
    if(_w IN_LIST _icon_sizes)
      message(FATAL_ERROR "two bundle icons are ${_w}x${_w}")
    endif()
    list(APPEND _icon_sizes ${_w})
    install(FILES ${_path} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_w}x${_w}/apps
            RENAME ${TAVRINE_APP_ID}.png)
  endforeach()
endif()
if(_icon_sizes STREQUAL "")
  message(FATAL_ERROR "desktop/config.json: the bundle has no PNG icon for the desktop entry")
endif()

# --- packages --------------------------------------------------------------------
if(NOT _bundle_active)
  return()
endif()

# "all": every Linux format this machine can make. A list names them (deb, rpm).
set(_generators "")
if(_bundle_formats STREQUAL "all")
  list(APPEND _generators DEB)
  find_program(TAVRINE_RPMBUILD rpmbuild)
  if(TAVRINE_RPMBUILD)
    list(APPEND _generators RPM)
  endif()
else()
  string(JSON _n LENGTH "${TAVRINE_CONFIG_JSON}" bundle formats)
  if(_n GREATER 0)
    math(EXPR _last "${_n} - 1")
    foreach(_i RANGE ${_last})
      string(JSON _f GET "${TAVRINE_CONFIG_JSON}" bundle formats ${_i})
      string(TOUPPER "${_f}" _f)
      if(_f STREQUAL "DEB" OR _f STREQUAL "RPM")
        list(APPEND _generators ${_f})
      endif()
    endforeach()
  endif()
endif()
if(_generators STREQUAL "")
  return()
endif()

set(TAVRINE_PACKAGE_CONTACT "${TAVRINE_PRODUCT_NAME} <desktop@tavrine.app>"
    CACHE STRING "Maintainer of the packages (name <address>)")

set(CPACK_GENERATOR ${_generators})
set(CPACK_PACKAGE_NAME ${TAVRINE_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR ${TAVRINE_PRODUCT_NAME})
set(CPACK_PACKAGE_VERSION ${TAVRINE_VERSION})
set(CPACK_PACKAGE_CONTACT ${TAVRINE_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${TAVRINE_SUMMARY})
set(CPACK_PACKAGE_DESCRIPTION ${TAVRINE_DESCRIPTION})
set(CPACK_PACKAGE_HOMEPAGE_URL ${TAVRINE_HOMEPAGE_URL})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

# Debian: library dependencies come from dpkg-shlibdeps on the binary, never by
# hand. The token needs a Secret Service on the session bus: gnome-keyring is
# what Debian desktops run, but a desktop may bring another provider, so it is
# recommended rather than required (apt installs recommendations by default).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, default-dbus-session-bus | dbus-session-bus")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libsecret-tools, gnome-shell-extension-appindicator")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_SUGGESTS "gnome-keyring")

include(CPack)
