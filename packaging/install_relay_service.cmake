# SPDX-License-Identifier: Apache-2.0
# Runs at install time, when the prefix is known: the unit names the installed program and its
# options file. A /usr install (the Debian package) keeps its options in /etc, as Debian does.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(_sysconf /etc)
else()
    set(_sysconf ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(RELAY_PROGRAM ${CMAKE_INSTALL_PREFIX}/${VELORIN_BINDIR}/velorin-relay)
set(RELAY_OPTIONS_FILE ${_sysconf}/default/velorin-relay)
set(RELAY_KEYS_FILE ${_sysconf}/velorin-relay/keys)
# file(INSTALL) stages under DESTDIR by itself; configure_file needs it spelled out.
set(_root "$ENV{DESTDIR}")
configure_file(${VELORIN_PACKAGING_DIR}/velorin-relay.service.in
               ${_root}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/velorin-relay.service @ONLY)
file(INSTALL ${VELORIN_PACKAGING_DIR}/velorin-relay.default DESTINATION ${_sysconf}/default
     RENAME velorin-relay)
# Root's alone: the keys are secrets.
file(INSTALL ${VELORIN_PACKAGING_DIR}/velorin-relay.keys DESTINATION ${_sysconf}/velorin-relay
     RENAME keys FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES
     ${_root}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/velorin-relay.service)
