# Install rules and the Debian package, by target name, so that the folders'
# own CMakeLists stay as they are. Included at the end of the top level.
include(GNUInstallDirs)

# With the prefix /usr, configuration belongs in /etc (GNUInstallDirs says
# so in its FULL_ form); under any other prefix it stays inside the prefix,
# so that `cmake --install --prefix DIR` writes nothing outside DIR.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VERNAK_INSTALL_SYSCONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}")
else()
  set(VERNAK_INSTALL_SYSCONFDIR "${CMAKE_INSTALL_SYSCONFDIR}")
endif()
# systemd looks in /usr/lib/systemd/system and /usr/local/lib/systemd/system;
# not CMAKE_INSTALL_LIBDIR, which is the multiarch folder on Debian.
set(VERNAK_INSTALL_UNITDIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd unit, relative to the prefix")
# Debian ships man pages compressed; scripts/package turns this on.
option(VERNAK_GZIP_MAN_PAGES "Install the man pages gzip-compressed" OFF)

# Regina's RxFuncAdd asks the dynamic loader for "libvavedeza.so" itself, so
# the library keeps that unversioned name (its SONAME as well) and goes to
# the plain library folder that ldconfig caches.
install(TARGETS vavedeza LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(tool IN ITEMS vernak vernakd)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Man pages, one per section; a page whose program is not built stays out.
set(vernak_man_pages man/VERNAK.3)
if(TARGET vernak)
  list(APPEND vernak_man_pages man/vernak.1)
endif()
if(TARGET vernakd)
  list(APPEND vernak_man_pages man/vernakd.8)
endif()
set(vernak_man_outputs)
foreach(page IN LISTS vernak_man_pages)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  if(VERNAK_GZIP_MAN_PAGES)
    # -n: no name or time stamp inside, so the package builds reproducibly.
    set(packed ${PROJECT_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${packed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/${page} > ${packed}
      DEPENDS ${PROJECT_SOURCE_DIR}/${page} VERBATIM)
    list(APPEND vernak_man_outputs ${packed})
    install(FILES ${packed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  else()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()
if(vernak_man_outputs)
  add_custom_target(vernak_man_pages ALL DEPENDS ${vernak_man_outputs})
endif()

# Documentation and the example REXX programs.
file(GLOB vernak_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES README.md ${vernak_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB vernak_examples ${PROJECT_SOURCE_DIR}/examples/*.rexx)
install(FILES ${vernak_examples} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The receiver as a service: the unit names the installed binary and the
# settings file, so it is made for this prefix.
if(TARGET vernakd)
  set(VERNAK_UNIT_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
  if(IS_ABSOLUTE "${VERNAK_INSTALL_SYSCONFDIR}")
    set(VERNAK_UNIT_SYSCONFDIR "${VERNAK_INSTALL_SYSCONFDIR}")
  else()
    set(VERNAK_UNIT_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/${VERNAK_INSTALL_SYSCONFDIR}")
  endif()
  configure_file(packaging/vernakd.service.in packaging/vernakd.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/vernakd.service
          DESTINATION ${VERNAK_INSTALL_UNITDIR})
  install(FILES packaging/vernakd.default
          DESTINATION ${VERNAK_INSTALL_SYSCONFDIR}/default RENAME vernakd)
  install(FILES packaging/vernakd.logrotate
          DESTINATION ${VERNAK_INSTALL_SYSCONFDIR}/logrotate.d RENAME vernakd)
endif()

# The Debian package: `scripts/package` configures with the prefix /usr and
# runs cpack. Only for vernak built on its own, not inside another project.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vernak)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vernak developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network logging client for REXX programs")
# Debian wants the long description in lines of under 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "A REXX program registers the function VERNAK from the library\n"
  "libvavedeza.so with RxFuncAdd and calls it with a log server's host,\n"
  "a port and a message; each call sends one fixed 258-byte record over\n"
  "a TCP connection of its own and returns a short result string.\n"
  "\n"
  "The package also holds the command-line tool vernak, which sends the\n"
  "same record from a shell, and vernakd, a receiver that writes the\n"
  "records out as lines, with a systemd unit and a logrotate configuration.")
set(VERNAK_PACKAGE_MAINTAINER "vernak developers <vernak@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VERNAK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# libregina3, libc6 and libstdc++6 come from the binaries' own needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The interpreter that runs the REXX programs, and what rotates the output.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "regina-rexx, logrotate")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(vernak_control_extra
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
# Files under /etc are the administrator's: dpkg keeps their changes.
if(TARGET vernakd AND IS_ABSOLUTE "${VERNAK_INSTALL_SYSCONFDIR}")
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles
    "${VERNAK_INSTALL_SYSCONFDIR}/default/vernakd\n"
    "${VERNAK_INSTALL_SYSCONFDIR}/logrotate.d/vernakd\n")
  list(APPEND vernak_control_extra ${PROJECT_BINARY_DIR}/packaging/conffiles)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${vernak_control_extra})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
