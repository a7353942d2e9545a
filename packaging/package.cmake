# Installation layout and the Debian package (cpack -G DEB): the binaries in
# /usr/bin, the systemd unit, sysusers.d and tmpfiles.d entries, the example
# configuration under /etc/tessaly (copied into /srv/tessaly on the first
# install only) and the logrotate rule.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
install(TARGETS tessaly tessaly-check tessaly-imagegen RUNTIME DESTINATION bin)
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

# What dpkg keeps as the administrator's own once edited.
set(TESSALY_CONFFILES ${CMAKE_BINARY_DIR}/packaging/conffiles)
file(WRITE ${TESSALY_CONFFILES}
     "/etc/tessaly/mongodbConfig.json\n/etc/tessaly/serverConfig.json\n/etc/logrotate.d/tessaly\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaly)
set(CPACK_PACKAGE_VENDOR "Tessaly developers")
set(CPACK_PACKAGE_CONTACT "Tessaly developers <tessaly@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-hosted image-selection CAPTCHA service")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# It runs uuidgen for identifiers; logrotate takes the rule when present.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "uuid-runtime")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate, systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TESSALY_CONFFILES} ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
