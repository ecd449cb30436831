# The Debian packages, made by `cpack -G DEB` in the build folder (or the target `package`):
# attrbyte (the component "program") and attrbyte-dev ("development"), installing under /usr.
# Each carries the copyright file and the changelog Debian expects in /usr/share/doc; those,
# and lintian's note on the static link, are installed only into the packages.

set(ATTRBYTE_PACKAGE_MAINTAINER
    "attrbyte maintainers <maintainers@users.noreply.c-seed-e33dedb2.example>"
    CACHE STRING "The Maintainer of the Debian packages, and the signer of their changelog")

configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${ATTRBYTE_GENERATED}/changelog @ONLY)
add_custom_command(OUTPUT ${ATTRBYTE_GENERATED}/changelog.gz
                   COMMAND gzip -9nkf ${ATTRBYTE_GENERATED}/changelog
                   DEPENDS ${ATTRBYTE_GENERATED}/changelog
                   COMMENT "Compressing the package changelog")
add_custom_target(attrbyte_package_changelog ALL DEPENDS ${ATTRBYTE_GENERATED}/changelog.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${ATTRBYTE_GENERATED}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/attrbyte COMPONENT program EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${ATTRBYTE_GENERATED}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/attrbyte-dev COMPONENT development
        EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME attrbyte
        COMPONENT program EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME attrbyte)
set(CPACK_PACKAGE_VENDOR "the attrbyte developers")
set(CPACK_PACKAGE_CONTACT "${ATTRBYTE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL program development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends from the shared libraries each program links (dpkg-shlibdeps): nothing for the static
# attrbyte, the C and C++ libraries for attrbyte-libs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME attrbyte)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
# What this build reaches: NTFS volumes in images and SMB shares only where it has them.
if(ATTRBYTE_NTFS_BUILT)
  set(ATTRBYTE_IMAGE_VOLUMES "FAT, exFAT and NTFS")
else()
  set(ATTRBYTE_IMAGE_VOLUMES "FAT and exFAT")
endif()
if(ATTRBYTE_SMB)
  set(ATTRBYTE_SHARES ", and SMB shares")
endif()
if(ATTRBYTE_NBD)
  set(ATTRBYTE_VM_DISKS ", virtual machines' disks
(qcow2, VMDK, VDI, VHD, VHDX), NBD exports")
endif()
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "show or set the DOS attribute byte of a file
attrbyte shows or sets the attribute byte (read only, hidden, system, archive)
of one file, or of many in one run, wherever DOS attributes live: host files
(as Samba stores them), mounted NTFS and FAT volumes,
${ATTRBYTE_IMAGE_VOLUMES} volumes in disk images and on block devices
(MBR and GPT partitions)${ATTRBYTE_VM_DISKS}${ATTRBYTE_SHARES}.")
# attrbyte-libs loads libsmbclient only for a run that maps an SMB drive, and libnbd only for one
# that reaches a virtual machine's disk (served by qemu-nbd, of qemu-utils) or an NBD export.
set(ATTRBYTE_RECOMMENDS)
if(ATTRBYTE_SMB)
  list(APPEND ATTRBYTE_RECOMMENDS libsmbclient)
endif()
if(ATTRBYTE_NBD)
  list(APPEND ATTRBYTE_RECOMMENDS qemu-utils libnbd0)
endif()
if(ATTRBYTE_RECOMMENDS)
  string(REPLACE ";" ", " CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS "${ATTRBYTE_RECOMMENDS}")
endif()

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME attrbyte-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "table-driven command-line parameter parser (development files)
The parameter parser and the decimal converter of attrbyte, as static
libraries with their C++20 headers and a CMake package configuration
(find_package(attrbyte), the targets attrbyte::parser, attrbyte::decimal and
attrbyte::machine).")

include(CPack)
