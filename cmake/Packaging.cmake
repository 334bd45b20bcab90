# The Debian package: CPack's DEB generator over the project's install rules (scripts/package.sh drives
# it from a release configuration). Only the packaging metadata lives here; what goes into the package is
# what `cmake --install` puts under the prefix.

# Debian's policy: folders 0755 whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(_pkg_dir "${PROJECT_SOURCE_DIR}/packaging")
set(_doc_dir "${CMAKE_INSTALL_DATADIR}/doc/${QUILLBAY_PACKAGE_NAME}")

# The man page and the AppStream release carry the version of config/app.json and the date of the
# changelog's top entry (whose version a test holds to the same number).
file(STRINGS "${_pkg_dir}/changelog" _trailer REGEX "^ -- .*  [A-Z][a-z][a-z], " LIMIT_COUNT 1)
if(NOT _trailer MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/changelog: no date in the top entry's trailer line")
endif()
set(_day "${CMAKE_MATCH_1}")
set(_year "${CMAKE_MATCH_3}")
set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND _months "${CMAKE_MATCH_2}" _month)
if(_month LESS 0)
  message(FATAL_ERROR "packaging/changelog: the top entry's date has no English month")
endif()
math(EXPR _month "${_month} + 1")
if(_month LESS 10)
  set(_month "0${_month}")
endif()
if(_day LESS 10)
  set(_day "0${_day}")
endif()
set(QUILLBAY_RELEASE_DATE "${_year}-${_month}-${_day}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_pkg_dir}/changelog")

# Compressed the way Debian wants (-9, no name or time stamp), so that the package is reproducible.
configure_file("${_pkg_dir}/quillbay.1.in" "${PROJECT_BINARY_DIR}/packaging/${QUILLBAY_PACKAGE_NAME}.1" @ONLY)
set(_gz_outputs "")
foreach(_pair "${_pkg_dir}/changelog=changelog.gz"
              "${PROJECT_BINARY_DIR}/packaging/${QUILLBAY_PACKAGE_NAME}.1=${QUILLBAY_PACKAGE_NAME}.1.gz")
  string(REPLACE "=" ";" _pair "${_pair}")
  list(GET _pair 0 _in)
  list(GET _pair 1 _out)
  add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/packaging/${_out}"
    COMMAND gzip -9nc "${_in}" > "${PROJECT_BINARY_DIR}/packaging/${_out}"
    DEPENDS "${_in}" VERBATIM)
  list(APPEND _gz_outputs "${PROJECT_BINARY_DIR}/packaging/${_out}")
endforeach()
add_custom_target(quillbay_package_docs ALL DEPENDS ${_gz_outputs})

install(FILES "${_pkg_dir}/copyright" "${PROJECT_BINARY_DIR}/packaging/changelog.gz" DESTINATION "${_doc_dir}")
install(FILES "${PROJECT_BINARY_DIR}/packaging/${QUILLBAY_PACKAGE_NAME}.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# AppStream metadata, named after the identifier like the launcher entry it describes.
file(READ "${PROJECT_SOURCE_DIR}/config/app.json" _app_json)
string(JSON QUILLBAY_PRODUCT_NAME GET "${_app_json}" productName)
string(JSON QUILLBAY_DESCRIPTION GET "${_app_json}" description)
configure_file("${_pkg_dir}/metainfo.xml.in" "${PROJECT_BINARY_DIR}/${QUILLBAY_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/${QUILLBAY_APP_ID}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${QUILLBAY_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${QUILLBAY_VERSION}")
set(CPACK_PACKAGE_VENDOR "${QUILLBAY_PRODUCT_NAME}")
set(CPACK_PACKAGE_CONTACT "Quillbay <desktop@quillbay.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # quillbay_<version>_<arch>.deb
# The configured description starts with the package's name, which a synopsis must not: it becomes the
# first line of the long description, under a synopsis of the package's own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cliente de escritorio para gestionar anuncios de trading")
set(CPACK_PACKAGE_DESCRIPTION "${QUILLBAY_DESCRIPTION}.

Abre la aplicación web de Quillbay en una ventana propia y sigue abierto
en la bandeja del sistema cuando se cierra la ventana: mientras la
computadora esté registrada para recibir avisos, los muestra como
notificaciones del escritorio, con su sonido. Puede iniciarse con la
sesión del escritorio.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUILLBAY_SERVICE_ORIGIN}")
# Libraries the binary links come from dpkg-shlibdeps; the tray library is opened at run time, so the
# binary does not name it, yet the program cannot start without one of the two. The web engine starts
# bwrap and xdg-dbus-proxy to confine the pages; without them they run unconfined.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libayatana-appindicator3-1 | libappindicator3-1, bubblewrap, xdg-dbus-proxy")
# Spell checking in text fields follows the user's languages; Spanish needs its dictionary.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "hunspell-es")
set(CPACK_STRIP_FILES ON)
include(CPack)
