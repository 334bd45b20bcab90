# Turns the data under config/ and the QUILLBAY_* cache variables into one generated header.

set(QUILLBAY_PRODUCTION_ORIGIN "https://app.quillbay.com")
set(QUILLBAY_PRODUCTION_APP_ID "com.quillbay.app")
set(QUILLBAY_SERVICE_ORIGIN "${QUILLBAY_PRODUCTION_ORIGIN}" CACHE STRING "https origin of the web application")
# Caches made before the identifier could be left empty hold the old default, which was never a choice.
get_property(_app_id_help CACHE QUILLBAY_APP_ID PROPERTY HELPSTRING)
if(_app_id_help STREQUAL "reverse-domain application identifier"
   AND QUILLBAY_APP_ID STREQUAL QUILLBAY_PRODUCTION_APP_ID)
  unset(QUILLBAY_APP_ID CACHE)
endif()
set(QUILLBAY_APP_ID "" CACHE STRING
    "reverse-domain application identifier; empty: ${QUILLBAY_PRODUCTION_APP_ID}, with .dev for development builds")
set(QUILLBAY_IN_APP_HOSTS "challenges.cloudflare.com;www.youtube-nocookie.com" CACHE STRING
    "outside hosts that may load inside the window over https")
set(QUILLBAY_DEV_CERT "" CACHE FILEPATH "PEM certificate trusted for the service host (development and test builds only)")
option(QUILLBAY_RELEASE "configure a release package" OFF)

# The origin is compared byte for byte with page origins, so only the canonical form is accepted:
# lower-case host, optional non-default port, nothing after it.
if(NOT QUILLBAY_SERVICE_ORIGIN MATCHES "^https://([a-z0-9]([a-z0-9.-]*[a-z0-9])?)(:([0-9]+))?$")
  message(FATAL_ERROR "QUILLBAY_SERVICE_ORIGIN must be https://host[:port] with a lower-case host and "
                      "no path or trailing slash; got '${QUILLBAY_SERVICE_ORIGIN}'")
endif()
set(QUILLBAY_SERVICE_HOST "${CMAKE_MATCH_1}")
set(_port "${CMAKE_MATCH_4}")
if(NOT _port STREQUAL "")
  if(_port GREATER 65535 OR _port EQUAL 0 OR _port EQUAL 443 OR _port MATCHES "^0")
    message(FATAL_ERROR "QUILLBAY_SERVICE_ORIGIN has an invalid or default port: '${QUILLBAY_SERVICE_ORIGIN}'")
  endif()
endif()

# A development or test build (another origin, or a certificate of its own) must never share the
# installed program's configuration folder, bus name and web data: start-up there would delete the real
# registration, whose base is not the development origin.
if(QUILLBAY_APP_ID STREQUAL "")
  if(QUILLBAY_SERVICE_ORIGIN STREQUAL QUILLBAY_PRODUCTION_ORIGIN AND NOT QUILLBAY_DEV_CERT)
    set(QUILLBAY_APP_ID "${QUILLBAY_PRODUCTION_APP_ID}")
  else()
    set(QUILLBAY_APP_ID "${QUILLBAY_PRODUCTION_APP_ID}.dev")
  endif()
endif()
message(STATUS "Quillbay application identifier: ${QUILLBAY_APP_ID}")

if(NOT QUILLBAY_APP_ID MATCHES "^[A-Za-z_][A-Za-z0-9_-]*(\\.[A-Za-z_][A-Za-z0-9_-]*)+$")
  message(FATAL_ERROR "QUILLBAY_APP_ID must be a reverse-domain name; got '${QUILLBAY_APP_ID}'")
endif()

list(LENGTH QUILLBAY_IN_APP_HOSTS _n_hosts)
if(NOT _n_hosts EQUAL 2)
  message(FATAL_ERROR "QUILLBAY_IN_APP_HOSTS must name exactly two hosts")
endif()
foreach(_h IN LISTS QUILLBAY_IN_APP_HOSTS)
  if(NOT _h MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
    message(FATAL_ERROR "QUILLBAY_IN_APP_HOSTS: '${_h}' is not a lower-case host name")
  endif()
endforeach()

set(QUILLBAY_DEV_CERT_PEM "")
if(QUILLBAY_DEV_CERT)
  if(QUILLBAY_RELEASE OR CMAKE_BUILD_TYPE STREQUAL "Release")
    message(FATAL_ERROR "QUILLBAY_DEV_CERT must not be set in a release build")
  endif()
  # The engine trusts it for the host on every port, so no build may trust it for the production host.
  string(REGEX REPLACE "^https://([^:/]+).*$" "\\1" _production_host "${QUILLBAY_PRODUCTION_ORIGIN}")
  if(QUILLBAY_SERVICE_HOST STREQUAL _production_host)
    message(FATAL_ERROR "QUILLBAY_DEV_CERT must not be set for the production service host "
                        "'${_production_host}', whatever the build type")
  endif()
  if(NOT EXISTS "${QUILLBAY_DEV_CERT}")
    message(FATAL_ERROR "QUILLBAY_DEV_CERT: no such file '${QUILLBAY_DEV_CERT}'")
  endif()
  file(READ "${QUILLBAY_DEV_CERT}" QUILLBAY_DEV_CERT_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUILLBAY_DEV_CERT}")
endif()

# --- config/ data ---------------------------------------------------------------------------------
if(NOT QUILLBAY_SOURCE_DIR)
  set(QUILLBAY_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
endif()
set(_cfg_dir "${QUILLBAY_SOURCE_DIR}/config")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${_cfg_dir}/app.json" "${_cfg_dir}/capability-remote.json" "${_cfg_dir}/permissions.json")
file(READ "${_cfg_dir}/app.json" _app)
file(READ "${_cfg_dir}/capability-remote.json" _cap)
file(READ "${_cfg_dir}/permissions.json" _perm)

function(_cstr out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
function(_cbool out value)
  if(value)
    set(${out} "true" PARENT_SCOPE)
  else()
    set(${out} "false" PARENT_SCOPE)
  endif()
endfunction()

foreach(_k productName version packageName description launchScreenFolder)
  string(JSON _v GET "${_app}" ${_k})
  _cstr(QC_${_k} "${_v}")
endforeach()
string(JSON QUILLBAY_VERSION GET "${_app}" version)
string(JSON QUILLBAY_PACKAGE_NAME GET "${_app}" packageName)
string(JSON QUILLBAY_FRONTEND_DIST GET "${_app}" launchScreenFolder)
get_filename_component(QUILLBAY_FRONTEND_DIST "${_cfg_dir}/${QUILLBAY_FRONTEND_DIST}" ABSOLUTE)

string(JSON _csp GET "${_app}" contentSecurityPolicy)
string(REPLACE "@SERVICE_ORIGIN@" "${QUILLBAY_SERVICE_ORIGIN}" _csp "${_csp}")
_cstr(QC_csp "${_csp}")

set(QC_windows "")
string(JSON _nwin LENGTH "${_app}" windowDefinitions)
math(EXPR _last "${_nwin} - 1")
foreach(_i RANGE ${_last})
  string(JSON _w GET "${_app}" windowDefinitions ${_i})
  foreach(_k label startAddress title)
    string(JSON _v GET "${_w}" ${_k})
    _cstr(_${_k} "${_v}")
  endforeach()
  foreach(_k width height minWidth minHeight)
    string(JSON _${_k} GET "${_w}" ${_k})
  endforeach()
  foreach(_k createdAtStart center resizable maximizable minimizable closable visible decorations focus fullscreen maximized)
    string(JSON _v GET "${_w}" ${_k})
    _cbool(_${_k} "${_v}")
  endforeach()
  string(APPEND QC_windows
    "    WindowDef{${_label}, ${_createdAtStart}, ${_startAddress}, ${_title}, ${_width}, ${_height}, ${_minWidth}, ${_minHeight}, "
    "${_center}, ${_resizable}, ${_maximizable}, ${_minimizable}, ${_closable}, ${_visible}, ${_decorations}, "
    "${_focus}, ${_fullscreen}, ${_maximized}},\n")
endforeach()

set(QC_icons "")
string(JSON _nicons LENGTH "${_app}" icons)
math(EXPR _last "${_nicons} - 1")
foreach(_i RANGE ${_last})
  string(JSON _v GET "${_app}" icons ${_i})
  _cstr(_v "${_v}")
  string(APPEND QC_icons "${_v}, ")
endforeach()

string(JSON _v GET "${_cap}" identifier)
_cstr(QC_cap_id "${_v}")
string(JSON _v GET "${_cap}" windows 0)
_cstr(QC_cap_window "${_v}")
string(JSON _v GET "${_cap}" pages 0)
string(REPLACE "@SERVICE_ORIGIN@" "${QUILLBAY_SERVICE_ORIGIN}" _v "${_v}")
_cstr(QC_cap_url "${_v}")
set(QC_cap_perms "")
string(JSON _n LENGTH "${_cap}" permissions)
math(EXPR _last "${_n} - 1")
foreach(_i RANGE ${_last})
  string(JSON _v GET "${_cap}" permissions ${_i})
  _cstr(_v "${_v}")
  string(APPEND QC_cap_perms "${_v}, ")
endforeach()

set(QC_perms "")
string(JSON _n LENGTH "${_perm}")
math(EXPR _last "${_n} - 1")
foreach(_i RANGE ${_last})
  string(JSON _c GET "${_perm}" ${_i} command)
  string(JSON _a GET "${_perm}" ${_i} allow)
  string(JSON _d GET "${_perm}" ${_i} deny)
  string(APPEND QC_perms "    Permission{\"${_c}\", \"${_a}\", \"${_d}\"},\n")
endforeach()

set(QC_in_app_hosts "")
foreach(_h IN LISTS QUILLBAY_IN_APP_HOSTS)
  string(APPEND QC_in_app_hosts "\"${_h}\", ")
endforeach()

_cstr(QC_origin "${QUILLBAY_SERVICE_ORIGIN}")
_cstr(QC_host "${QUILLBAY_SERVICE_HOST}")
_cstr(QC_app_id "${QUILLBAY_APP_ID}")
_cstr(QC_dev_cert_path "${QUILLBAY_DEV_CERT}")
# Installed, the resources sit in the data folder; the program finds them from its own folder, so an
# unpacked or relocated tree works as well as the installed one.
set(QUILLBAY_RESOURCE_DIR "${CMAKE_INSTALL_DATADIR}/${QUILLBAY_PACKAGE_NAME}")
file(RELATIVE_PATH _resources_from_bin "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_FULL_DATADIR}/${QUILLBAY_PACKAGE_NAME}")
_cstr(QC_resources_from_bin "${_resources_from_bin}")

configure_file("${QUILLBAY_SOURCE_DIR}/cmake/quillbay_config.h.in" "${PROJECT_BINARY_DIR}/generated/quillbay_config.h" @ONLY)
