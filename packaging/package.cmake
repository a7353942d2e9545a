# Installation layout and the Debian packages (cpack -G DEB). tessaly: the
# binaries in /usr/bin, the systemd unit, sysusers.d and tmpfiles.d entries,
# the example configuration under /etc/tessaly (copied into /srv/tessaly on
# the first install only), the logrotate rule and the widget's fallback
# script in /usr/share/tessaly. tessaly-db: the bundled
# database (the FerretDB supervisor on Debian's PostgreSQL) and its unit.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Every install() without COMPONENT belongs to the service's package.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME tessaly)
install(TARGETS tessaly tessaly-check tessaly-imagegen tessaly-sites RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/examples/tessaly.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/examples/tessaly@.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tessaly.sysusers DESTINATION lib/sysusers.d
        RENAME tessaly.conf)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tessaly.tmpfiles DESTINATION lib/tmpfiles.d
        RENAME tessaly.conf)
install(FILES ${CMAKE_SOURCE_DIR}/examples/mongodbConfig.json
              ${CMAKE_SOURCE_DIR}/examples/serverConfig.json
        DESTINATION /etc/tessaly)
install(FILES ${CMAKE_SOURCE_DIR}/examples/tessaly.logrotate DESTINATION /etc/logrotate.d
        RENAME tessaly)
# For a site under a strict Content-Security-Policy, to copy to its own origin.
install(FILES ${CMAKE_SOURCE_DIR}/web/widget-fallback.js DESTINATION share/tessaly)

# What dpkg keeps as the administrator's own once edited.
set(TESSALY_CONFFILES ${CMAKE_BINARY_DIR}/packaging/conffiles)
file(WRITE ${TESSALY_CONFFILES}
     "/etc/tessaly/mongodbConfig.json\n/etc/tessaly/serverConfig.json\n/etc/logrotate.d/tessaly\n")

# The bundled database's supervisor, built by scripts/setup.sh; only the
# package build needs it, so a missing one fails cpack (not the configure).
set(TESSALY_FERRETDB_BINARY ${CMAKE_SOURCE_DIR}/.deps/bin/ferretdb-postgresql
    CACHE FILEPATH "the ferretdb-postgresql program the tessaly-db package ships")
install(CODE "if(NOT EXISTS \"${TESSALY_FERRETDB_BINARY}\")
  message(FATAL_ERROR \"tessaly-db: ${TESSALY_FERRETDB_BINARY} is missing: run scripts/setup.sh or set TESSALY_FERRETDB_BINARY\")
endif()" COMPONENT db)
install(PROGRAMS ${TESSALY_FERRETDB_BINARY} DESTINATION lib/tessaly COMPONENT db)
# Only targets are stripped by CPACK_STRIP_FILES; the Go program keeps its
# own tables for stack traces without the debug sections (38 MB to 27 MB).
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/tessaly/ferretdb-postgresql\"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT db)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tessaly-db.service DESTINATION lib/systemd/system
        COMPONENT db)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tessaly-db.sysusers DESTINATION lib/sysusers.d
        RENAME tessaly-db.conf COMPONENT db)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tessaly db)
set(CPACK_PACKAGE_NAME tessaly)
set(CPACK_PACKAGE_VENDOR "Tessaly developers")
set(CPACK_PACKAGE_CONTACT "Tessaly developers <tessaly@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-hosted image-selection CAPTCHA service")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TESSALY_PACKAGE_NAME tessaly)
# It runs uuidgen for identifiers; logrotate takes the rule when present;
# the bundled database is what its default configuration points at.
set(CPACK_DEBIAN_TESSALY_PACKAGE_DEPENDS "uuid-runtime")
set(CPACK_DEBIAN_TESSALY_PACKAGE_RECOMMENDS "tessaly-db, logrotate, systemd")
set(CPACK_DEBIAN_TESSALY_PACKAGE_CONTROL_EXTRA
    ${TESSALY_CONFFILES} ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_DB_PACKAGE_NAME tessaly-db)
set(CPACK_DEBIAN_DB_PACKAGE_SECTION database)
# CPack puts the package summary above it as the first line.
set(CPACK_DEBIAN_DB_DESCRIPTION "The service's bundled database: a MongoDB wire-protocol server
(FerretDB) on 127.0.0.1:27017 in front of a PostgreSQL cluster of its own
in /var/lib/tessaly-db, run by the unit tessaly-db.service, which the
package enables and starts.")
# PostgreSQL's programs come from Debian's postgresql (13 or newer); the
# supervisor runs its own cluster on a Unix socket, apart from Debian's.
set(CPACK_DEBIAN_DB_PACKAGE_DEPENDS "postgresql (>= 13)")
set(CPACK_DEBIAN_DB_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_DB_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/db/postinst ${CMAKE_SOURCE_DIR}/packaging/db/prerm
    ${CMAKE_SOURCE_DIR}/packaging/db/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
