# What `cmake --install` puts on a system, and the Debian package CPack builds from it
# (scripts/package). Included after every target exists.
include(GNUInstallDirs)

set(ORU_PACKAGE_NAME kivaron-oru-remote)
set(ORU_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The app's desktop entry, icon and manual page.
install(FILES ${ORU_PACKAGING_DIR}/${ORU_PACKAGE_NAME}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${ORU_PACKAGING_DIR}/${ORU_PACKAGE_NAME}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Manual pages: oru's and the simulator's are made from their --help at build time; Debian ships
# them compressed, without time stamps.
find_program(ORU_HELP2MAN help2man)
find_program(ORU_GZIP gzip REQUIRED)
set(ORU_MAN_DIR ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${ORU_MAN_DIR})
set(ORU_MAN_PAGES)

function(oru_compressed_man_page page source)
    add_custom_command(OUTPUT ${ORU_MAN_DIR}/${page}.gz
        COMMAND ${ORU_GZIP} -9 -n -c ${source} > ${ORU_MAN_DIR}/${page}.gz
        DEPENDS ${source}
        VERBATIM)
    set(ORU_MAN_PAGES ${ORU_MAN_PAGES} ${ORU_MAN_DIR}/${page}.gz PARENT_SCOPE)
endfunction()

# oru_generated_man_page(<program> <description> [WITH_COMMANDS] [INCLUDES file...]): WITH_COMMANDS adds
# each command's --help to the page, for programs whose options live on their commands; INCLUDES adds
# help2man include files with sections of their own.
function(oru_generated_man_page program description)
    cmake_parse_arguments(ARG "WITH_COMMANDS" "" "INCLUDES" ${ARGN})
    if(NOT ORU_HELP2MAN)
        message(WARNING "help2man not found: no manual page for ${program}")
        return()
    endif()
    set(include_commands)
    set(include_options)
    if(ARG_WITH_COMMANDS)
        set(commands_file ${ORU_MAN_DIR}/${program}-commands.h2m)
        set(include_commands
            COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DOUTPUT=${commands_file}
                    -P ${PROJECT_SOURCE_DIR}/cmake/CommandHelpManSection.cmake)
        set(include_options --include=${commands_file})
    endif()
    foreach(include_file IN LISTS ARG_INCLUDES)
        list(APPEND include_options --include=${include_file})
    endforeach()
    add_custom_command(OUTPUT ${ORU_MAN_DIR}/${program}.1
        ${include_commands}
        COMMAND ${ORU_HELP2MAN} --no-info --section=1
                --name=${description} --version-string=${PROJECT_VERSION} ${include_options}
                --output=${ORU_MAN_DIR}/${program}.1 $<TARGET_FILE:${program}>
        DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/CommandHelpManSection.cmake ${ARG_INCLUDES}
        COMMENT "Manual page for ${program}"
        VERBATIM)
    oru_compressed_man_page(${program}.1 ${ORU_MAN_DIR}/${program}.1)
    set(ORU_MAN_PAGES ${ORU_MAN_PAGES} PARENT_SCOPE)
endfunction()

if(TARGET oru)
    # oru serve's API, the files of its service, the MQTT topics and the metrics.
    oru_generated_man_page(oru "find and control Kivaron Oru audio units from scripts and terminals" WITH_COMMANDS
                           INCLUDES ${ORU_PACKAGING_DIR}/oru-serve.h2m ${ORU_PACKAGING_DIR}/oru-mqtt.h2m)
endif()
oru_generated_man_page(oru-unit-sim "play Kivaron Oru audio units for tests and demonstrations")
# The app's page names the version that project() gives.
configure_file(${ORU_PACKAGING_DIR}/KivaronOruRemote.1.in ${ORU_MAN_DIR}/KivaronOruRemote.1 @ONLY)
oru_compressed_man_page(KivaronOruRemote.1 ${ORU_MAN_DIR}/KivaronOruRemote.1)
add_custom_target(man_pages ALL DEPENDS ${ORU_MAN_PAGES})
install(FILES ${ORU_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian wants the copyright and a compressed changelog in the package's documentation folder. Its newest
# entry is the release being built: it must name the version project() gives.
file(STRINGS ${ORU_PACKAGING_DIR}/changelog ORU_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT ORU_CHANGELOG_HEAD MATCHES "\\(${PROJECT_VERSION}\\)")
    message(FATAL_ERROR "packaging/changelog's newest entry (${ORU_CHANGELOG_HEAD}) is not version "
                        "${PROJECT_VERSION}: add an entry for it")
endif()
oru_compressed_man_page(changelog ${ORU_PACKAGING_DIR}/changelog) # same steps: gzip -9n
add_custom_target(package_changelog ALL DEPENDS ${ORU_MAN_DIR}/changelog.gz)
install(FILES ${ORU_PACKAGING_DIR}/copyright ${ORU_MAN_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ORU_PACKAGE_NAME})

# oru serve as a system service: the systemd unit and its settings. A /usr install (the package) puts them
# where Debian keeps them, /lib/systemd/system and /etc/default; any other prefix keeps them under it. The
# unit is made at install time, so it names the oru and the settings file of that prefix.
install(CODE "set(ORU_SERVICE_SOURCE_DIR \"${ORU_PACKAGING_DIR}\")
set(ORU_SERVICE_BUILD_DIR \"${CMAKE_BINARY_DIR}/packaging\")
set(ORU_SERVICE_BIN_DIR \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(sysconf_dir /etc)
    set(unit_dir /lib/systemd/system)
else()
    set(sysconf_dir ${CMAKE_INSTALL_PREFIX}/etc)
    set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(ORU_BINARY ${CMAKE_INSTALL_PREFIX}/${ORU_SERVICE_BIN_DIR}/oru)
set(ORU_SERVE_DEFAULTS ${sysconf_dir}/default/oru-serve)
configure_file(${ORU_SERVICE_SOURCE_DIR}/oru-serve.service.in ${ORU_SERVICE_BUILD_DIR}/oru-serve.service @ONLY)
file(INSTALL ${ORU_SERVICE_BUILD_DIR}/oru-serve.service DESTINATION ${unit_dir})
file(INSTALL ${ORU_SERVICE_SOURCE_DIR}/oru-serve.default DESTINATION ${sysconf_dir}/default RENAME oru-serve)
]])

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ORU_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kivaron Oru Remote developers")
set(CPACK_PACKAGE_CONTACT "Kivaron Oru Remote developers <maintainers@kivaron-oru-remote.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find and control Kivaron Oru audio units on the local network")
# CPack puts the summary first and indents the rest; an empty line becomes a paragraph break.
set(CPACK_PACKAGE_DESCRIPTION
    "KivaronOruRemote is a desktop application that finds Kivaron Oru units (16 and
24 channels) on the computer's local IPv4 networks and controls their channel
mutes and attenuation, renames them and asks them to identify themselves.

oru offers the same control from scripts, show-control systems and machines
without a display, with JSON output. oru serve is a web remote and live API
for several operators at once, with metrics for Prometheus; the service
oru-serve runs it (not enabled by the package). oru mqtt publishes the units'
state to an MQTT broker and takes commands from it, with Home Assistant
discovery. oru-unit-sim plays units for tests and demonstrations without
hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kivaron-oru-remote.example.org/")
# Libraries the programs link: found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# JUCE opens these X11 extension libraries with dlopen at run time, where dpkg-shlibdeps cannot see them.
# adduser: postinst makes the service's system user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libxext6, libxrandr2, libxinerama1, libxcursor1, adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "")
# oru mqtt talks to a broker (any MQTT 5 broker will do) and oru serve's /metrics to a scraper.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto, mosquitto-clients, prometheus")
# The settings of the service are a conffile; the maintainer scripts make its user and never enable or
# start it (packaging/deb/).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${ORU_PACKAGING_DIR}/deb/conffiles ${ORU_PACKAGING_DIR}/deb/postinst ${ORU_PACKAGING_DIR}/deb/prerm
    ${ORU_PACKAGING_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
