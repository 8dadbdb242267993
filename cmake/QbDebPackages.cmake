# Debian packages (cpack -G DEB, see scripts/build-packages):
#   quenbrook          qbcore, qbctl, the service unit, the default configuration
#                      and the state folder
#   quenbrook-console  qbgui, its desktop entry and icon
# Library dependencies come from dpkg-shlibdeps on the built programs.

set(QB_DEB_MAINTAINER "Quenbrook maintainers <maintainers@brandlewick.example>")
set(QB_DEB_STAGE ${PROJECT_BINARY_DIR}/deb)
set(QB_DEB_SOURCE ${PROJECT_SOURCE_DIR}/packaging)

# The unit names the installed program.
string(REPLACE "@QBCORE@" "/usr/bin/qbcore" QB_DEB_UNIT_TEXT "${QB_SERVICE_UNIT_TEXT}")
file(WRITE ${QB_DEB_STAGE}/qbservice.service "${QB_DEB_UNIT_TEXT}")
file(MAKE_DIRECTORY ${QB_DEB_STAGE}/state/quenbrook)
file(WRITE ${QB_DEB_STAGE}/conffiles "/etc/quenbrook/qbcore.conf\n")
configure_file(${QB_DEB_SOURCE}/deb/changelog.in ${QB_DEB_STAGE}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${QB_DEB_STAGE}/changelog
                OUTPUT_FILE ${QB_DEB_STAGE}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${QB_DEB_SOURCE}/deb/changelog.in)

set(QB_DEB_FILE_MODE OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

if(TARGET qbcore AND TARGET qbctl)
    install(TARGETS qbcore qbctl RUNTIME DESTINATION bin COMPONENT core)
    install(FILES ${QB_DEB_STAGE}/qbservice.service DESTINATION /lib/systemd/system
            PERMISSIONS ${QB_DEB_FILE_MODE} COMPONENT core)
    install(FILES ${QB_DEB_SOURCE}/qbcore.conf DESTINATION /etc/quenbrook
            PERMISSIONS ${QB_DEB_FILE_MODE} COMPONENT core)
    # The database lives here: root's alone, as the unit's StateDirectoryMode.
    install(DIRECTORY ${QB_DEB_STAGE}/state/quenbrook DESTINATION /var/lib
            DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE COMPONENT core)
    install(FILES ${QB_DEB_SOURCE}/deb/copyright ${QB_DEB_STAGE}/changelog.gz
            DESTINATION share/doc/quenbrook PERMISSIONS ${QB_DEB_FILE_MODE} COMPONENT core)
endif()
if(TARGET qbgui)
    install(TARGETS qbgui RUNTIME DESTINATION bin COMPONENT console)
    install(FILES ${QB_DEB_SOURCE}/quenbrook-console.desktop DESTINATION share/applications
            PERMISSIONS ${QB_DEB_FILE_MODE} COMPONENT console)
    install(FILES ${QB_DEB_SOURCE}/quenbrook.svg DESTINATION share/icons/hicolor/scalable/apps
            PERMISSIONS ${QB_DEB_FILE_MODE} COMPONENT console)
    install(FILES ${QB_DEB_SOURCE}/deb/copyright ${QB_DEB_STAGE}/changelog.gz
            DESTINATION share/doc/quenbrook-console PERMISSIONS ${QB_DEB_FILE_MODE}
            COMPONENT console)
endif()

# cpack installs only what scripts/build-packages built, not the whole tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenbrook)
set(CPACK_PACKAGE_VENDOR Brandlewick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL core)
if(TARGET qbgui)
    list(APPEND CPACK_COMPONENTS_ALL console)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QB_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CORE_PACKAGE_NAME quenbrook)
# qbcore sets up its netfilter queues with iptables.
set(CPACK_DEBIAN_CORE_PACKAGE_DEPENDS "iptables")
set(CPACK_DEBIAN_CORE_PACKAGE_CONTROL_EXTRA
    ${QB_DEB_STAGE}/conffiles ${QB_DEB_SOURCE}/deb/postinst ${QB_DEB_SOURCE}/deb/prerm
    ${QB_DEB_SOURCE}/deb/postrm)
set(CPACK_COMPONENT_CORE_DESCRIPTION
    "traffic shaping and usage accounting for Linux gateways
The service qbcore sees every packet of a gateway, bridge or host through
netfilter queues, matches it against an ordered list of rules, passes, queues
or drops it with per-stream token buckets, enforces volume quotas and books
usage per hour and day in SQLite. qbctl sends commands to it from the command
line. The service runs as the systemd unit qbservice.")

set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME quenbrook-console)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_CONSOLE_DESCRIPTION
    "administration console for Quenbrook traffic shaping
qbgui connects to a Quenbrook service over the network and administers its
settings and rules, with the live rates, streams and usage of every rule.")

include(CPack)
