# SPDX-License-Identifier: Apache-2.0
# Checks of platform code that the ordinary test run cannot reach on this machine.

# Windows-only sources get a syntax-only compile with the mingw-w64 cross compiler, so they
# cannot rot on a Linux CI machine.
find_program(VELORIN_MINGW_CXX x86_64-w64-mingw32-g++)
if(VELORIN_MINGW_CXX)
    # Only the JSON headers of the host are lent to the cross compiler, never the rest of
    # /usr/include (whose C library headers would shadow mingw's own).
    get_target_property(_json_includes nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
    set(_mingw_includes ${CMAKE_CURRENT_BINARY_DIR}/mingw-include)
    file(MAKE_DIRECTORY ${_mingw_includes})
    foreach(_dir IN LISTS _json_includes)
        if(EXISTS ${_dir}/nlohmann/json.hpp AND NOT EXISTS ${_mingw_includes}/nlohmann)
            file(CREATE_LINK ${_dir}/nlohmann ${_mingw_includes}/nlohmann SYMBOLIC)
        endif()
    endforeach()
    file(GLOB_RECURSE _windows_sources RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/velorin/*_win.cpp ${PROJECT_SOURCE_DIR}/client_gui/*_win.cpp)
    foreach(_source IN LISTS _windows_sources)
        get_filename_component(_name ${_source} NAME_WE)
        add_test(NAME windows_syntax_${_name}
                 COMMAND ${VELORIN_MINGW_CXX} -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic
                         -Werror -DJSON_USE_IMPLICIT_CONVERSIONS=0 -I${PROJECT_SOURCE_DIR}
                         -isystem ${_mingw_includes} ${PROJECT_SOURCE_DIR}/${_source})
        set_tests_properties(windows_syntax_${_name} PROPERTIES LABELS unit TIMEOUT 120)
    endforeach()
else()
    message(WARNING "x86_64-w64-mingw32-g++ not found: the Windows sources are not checked")
endif()

# The Secret Service path for real: a private D-Bus session with its own unlocked keyring in a
# throw-away home folder, so no user keyring is touched.
find_program(VELORIN_DBUS_RUN_SESSION dbus-run-session)
find_program(VELORIN_GNOME_KEYRING gnome-keyring-daemon)
if(LIBSECRET_FOUND AND VELORIN_DBUS_RUN_SESSION AND VELORIN_GNOME_KEYRING
   AND TARGET unit_test_secret_store)
    add_test(NAME secret_store_secret_service
             COMMAND sh -c [[
home="$2"
rm -rf "$home" && mkdir -m 700 -p "$home" || exit 1
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home" VELORIN_TEST_SECRET_SERVICE=1
exec "$3" -- sh -c 'printf test | "$1" --unlock --components=secrets >/dev/null && exec "$0" --gtest_filter="SecretServiceTest.*"' "$1" "$4"
]] sh $<TARGET_FILE:unit_test_secret_store> ${CMAKE_CURRENT_BINARY_DIR}/secret-service-home
                 ${VELORIN_DBUS_RUN_SESSION} ${VELORIN_GNOME_KEYRING})
    set_tests_properties(secret_store_secret_service PROPERTIES LABELS unit TIMEOUT 120)
else()
    message(WARNING "libsecret, dbus-run-session or gnome-keyring-daemon missing: "
                    "the Secret Service path is not run")
endif()
