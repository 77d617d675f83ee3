# The Debian packages, one per install component, made by CPack from the install rules in
# CMakeLists.txt beside this file: the install rules are the one list of what goes where.
# scripts/package.sh configures with the system prefix /usr and runs `cpack -G DEB`.
#
#   libquelt-touch2      Runtime      libbinder_ndk.so.1, vendor.quelt.hardware.touch-V2-ndk.so.2
#   libquelt-touch-dev   Development  headers, CMake package, pkg-config files, .so links
#   quelt-touch-tools    Tools        the service and the client, man pages, completion,
#                                     the systemd unit and the account it runs as
#
# The runtime package carries a symbols file made from the two committed ABI lists (the
# runtime's version script and abi/vendor.quelt.hardware.touch-V2-ndk.so.2.symbols), so that
# a package built against it depends on the version that brought what it uses.

set(QUELT_PACKAGE_MAINTAINER "The quelt touch developers <touch@quelt.invalid>" CACHE STRING
    "Maintainer field of the Debian packages: NAME <ADDRESS>")
set(QUELT_DEB_VERSION ${PROJECT_VERSION})
set(quelt_runtime_package libquelt-touch2)
set(quelt_dev_package libquelt-touch-dev)
set(quelt_tools_package quelt-touch-tools)
set(quelt_deb_dir ${CMAKE_CURRENT_BINARY_DIR}/debian)

# Each package's copyright and changelog, in its own /usr/share/doc directory. The changelog
# is dated by SOURCE_DATE_EPOCH when set (scripts/package.sh sets the last commit's time), so
# the same commit gives the same packages.
string(TIMESTAMP QUELT_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(debian/changelog.in ${quelt_deb_dir}/changelog @ONLY)
add_custom_command(OUTPUT ${quelt_deb_dir}/changelog.gz
    COMMAND ${QUELT_GZIP} -9nf -k ${quelt_deb_dir}/changelog
    DEPENDS ${quelt_deb_dir}/changelog
    COMMENT "Compressing the Debian changelog")
add_custom_target(quelt_deb_changelog ALL DEPENDS ${quelt_deb_dir}/changelog.gz)
foreach(component Runtime Development Tools)
    if(component STREQUAL "Runtime")
        set(package ${quelt_runtime_package})
    elseif(component STREQUAL "Development")
        set(package ${quelt_dev_package})
    else()
        set(package ${quelt_tools_package})
    endif()
    install(FILES debian/copyright ${quelt_deb_dir}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# The symbols file: every exported name with the version that first had it (all 2.0.0, the
# first release), and each library's version nodes as dpkg-gensymbols lists them.
set(quelt_symbols "")
file(STRINGS ${PROJECT_SOURCE_DIR}/platform/libbinder_ndk.map.txt quelt_map_lines)
string(APPEND quelt_symbols "libbinder_ndk.so.1 ${quelt_runtime_package} #MINVER#\n")
string(APPEND quelt_symbols "* Build-Depends-Package: ${quelt_dev_package}\n")
set(quelt_node "")
foreach(line IN LISTS quelt_map_lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^([A-Za-z0-9_]+)[ \t]*\\{$")
        set(quelt_node ${CMAKE_MATCH_1})
        string(APPEND quelt_symbols " ${quelt_node}@${quelt_node} ${PROJECT_VERSION}\n")
    elseif(line MATCHES "^}")
        set(quelt_node "")
    elseif(NOT quelt_node STREQUAL "" AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]*;$")
        string(APPEND quelt_symbols " ${CMAKE_MATCH_1}@${quelt_node} ${PROJECT_VERSION}\n")
    endif()
endforeach()
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/abi/vendor.quelt.hardware.touch-V2-ndk.so.2.symbols
     quelt_touch_lines)
string(APPEND quelt_symbols "vendor.quelt.hardware.touch-V2-ndk.so.2 ${quelt_runtime_package} #MINVER#\n")
string(APPEND quelt_symbols "* Build-Depends-Package: ${quelt_dev_package}\n")
foreach(line IN LISTS quelt_touch_lines)
    if(line MATCHES "^optional ([^ ]+)$")
        string(APPEND quelt_symbols " (optional)${CMAKE_MATCH_1}@Base ${PROJECT_VERSION}\n")
    elseif(line MATCHES "^([^# ][^ ]*)$")
        string(APPEND quelt_symbols " ${CMAKE_MATCH_1}@Base ${PROJECT_VERSION}\n")
    endif()
endforeach()
file(WRITE ${quelt_deb_dir}/runtime/symbols "${quelt_symbols}")
# The control files under the names dpkg knows them by, the maintainer script with its mode.
# The trigger runs ldconfig once after dpkg has unpacked every package of a run.
configure_file(debian/runtime.triggers ${quelt_deb_dir}/runtime/triggers COPYONLY)
file(COPY debian/tools.postinst DESTINATION ${quelt_deb_dir}/tools)
file(RENAME ${quelt_deb_dir}/tools/tools.postinst ${quelt_deb_dir}/tools/postinst)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelt-touch)
set(CPACK_PACKAGE_VERSION ${QUELT_DEB_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUELT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development Tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUELT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends from the binaries' needs (dpkg-shlibdeps), and on the runtime package by its exact
# version for the packages built with it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds this build's own libraries where they were built; the dependency on
# their package is the component one below.
get_target_property(quelt_runtime_dir binder_ndk BINARY_DIR)
get_target_property(quelt_touch_dir quelt_touch BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${quelt_runtime_dir} ${quelt_touch_dir})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${quelt_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${quelt_deb_dir}/runtime/symbols
                                               ${quelt_deb_dir}/runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "quelt touch interface library and its binder runtime
vendor.quelt.hardware.touch-V2-ndk, the interface library of the quelt
touch-controller service (vendor.quelt.hardware.touch.IQueltTouch,
version 2), and libbinder_ndk, the binder runtime it runs on for Linux
hosts: binder calls between processes over Unix-domain sockets.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${quelt_dev_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "quelt touch interface library and binder runtime (development files)
Headers, the CMake package QueltTouch (quelt::touch for clients,
quelt::touch_service for services) and the pkg-config files
vendor.quelt.hardware.touch-V2-ndk, vendor.quelt.hardware.touch-V2-ndk-service
and libbinder_ndk.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${quelt_tools_package})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${quelt_deb_dir}/tools/postinst)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "quelt reference touch service and its command-line client
quelt-touch-service serves vendor.quelt.hardware.touch.IQueltTouch/NAME,
with a systemd unit that runs it as the system account quelt-touch;
quelt-touch calls it from the command line and from scripts.")

include(CPack)
