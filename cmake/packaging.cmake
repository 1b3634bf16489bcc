# Where `cmake --install` puts the program, and the two packages CPack makes
# from the same install rules: a Debian package on Linux (cpack -G DEB) and a
# zip for Windows (cpack -G ZIP, from the mingw build). The version of both is
# the project's VERSION. Nothing from tests/ is ever installed.

include(GNUInstallDirs)

set(ZORVAN_DEB_NAME zorvanwebservermemo)

# A CGI program lives where the web server runs CGI programs from: on Linux
# lib/cgi-bin below the prefix (with --prefix /usr that is /usr/lib/cgi-bin,
# where Debian's Apache and lighttpd look); on Windows the program's own
# folder, which IIS maps as a virtual directory.
if(WIN32)
  set(zorvan_cgi_dir_default .)
else()
  set(zorvan_cgi_dir_default lib/cgi-bin)
endif()
set(ZORVAN_INSTALL_CGIDIR ${zorvan_cgi_dir_default} CACHE STRING
    "Where the program is installed, relative to CMAKE_INSTALL_PREFIX")

install(TARGETS ZorvanWebServerMemo RUNTIME DESTINATION ${ZORVAN_INSTALL_CGIDIR} COMPONENT program)

set(zorvan_packaging ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  # Beside the program: an IIS handler mapping and the text on deploying it,
  # both with Windows line breaks.
  configure_file(${zorvan_packaging}/windows/web.config
                 ${CMAKE_CURRENT_BINARY_DIR}/packaging/web.config @ONLY NEWLINE_STYLE CRLF)
  configure_file(${zorvan_packaging}/windows/README.txt
                 ${CMAKE_CURRENT_BINARY_DIR}/packaging/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/web.config
                ${CMAKE_CURRENT_BINARY_DIR}/packaging/README.txt
          DESTINATION ${ZORVAN_INSTALL_CGIDIR} COMPONENT program)
else()
  # What only the Debian package carries: the server snippets under /etc,
  # the notes under /usr/share/doc. They are left out of a plain
  # `cmake --install`, which never writes to /etc.
  set(zorvan_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZORVAN_DEB_NAME})

  # The changelog's newest entry must be this version: a new VERSION needs
  # a new entry.
  file(STRINGS ${zorvan_packaging}/debian/changelog zorvan_changelog_top LIMIT_COUNT 1)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zorvan_packaging}/debian/changelog)
  if(NOT zorvan_changelog_top MATCHES "^${ZORVAN_DEB_NAME} \\(${PROJECT_VERSION}-[0-9]+\\) ")
    message(FATAL_ERROR "packaging/debian/changelog: the first entry is not version ${PROJECT_VERSION}-N "
                        "of ${ZORVAN_DEB_NAME}: add an entry for the new version")
  endif()
  string(REGEX REPLACE "^[^(]*\\(${PROJECT_VERSION}-([0-9]+)\\).*" "\\1" ZORVAN_DEB_REVISION "${zorvan_changelog_top}")

  # Debian wants the changelog compressed, without a time stamp in the gzip
  # header so that the package is the same from one build to the next.
  set(zorvan_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz)
  add_custom_command(OUTPUT ${zorvan_changelog_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
    COMMAND gzip -9 -n -c ${zorvan_packaging}/debian/changelog > ${zorvan_changelog_gz}
    DEPENDS ${zorvan_packaging}/debian/changelog
    VERBATIM)
  add_custom_target(zorvan_deb_changelog ALL DEPENDS ${zorvan_changelog_gz})

  install(FILES ${zorvan_packaging}/apache2/${ZORVAN_DEB_NAME}.conf
          DESTINATION /etc/apache2/conf-available COMPONENT deb EXCLUDE_FROM_ALL)
  install(FILES ${zorvan_packaging}/lighttpd/50-${ZORVAN_DEB_NAME}.conf
          DESTINATION /etc/lighttpd/conf-available COMPONENT deb EXCLUDE_FROM_ALL)
  # The FastCGI service for nginx: a socket unit and its service (neither
  # enabled on install), and the nginx snippets that talk to that socket.
  install(FILES ${zorvan_packaging}/systemd/${ZORVAN_DEB_NAME}.socket
                ${zorvan_packaging}/systemd/${ZORVAN_DEB_NAME}.service
          DESTINATION /lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)
  install(FILES ${zorvan_packaging}/nginx/${ZORVAN_DEB_NAME}.conf
                ${zorvan_packaging}/nginx/${ZORVAN_DEB_NAME}-upstream.conf
          DESTINATION /etc/nginx/snippets COMPONENT deb EXCLUDE_FROM_ALL)
  install(FILES ${zorvan_packaging}/debian/README.Debian
                ${zorvan_packaging}/debian/copyright
                ${zorvan_changelog_gz}
                ${PROJECT_SOURCE_DIR}/docs/fastcgi.md
                ${PROJECT_SOURCE_DIR}/docs/operations.md
                ${PROJECT_SOURCE_DIR}/docs/security.md
          DESTINATION ${zorvan_doc_dir} COMPONENT deb EXCLUDE_FROM_ALL)
  # Alert rules for Prometheus on the service's status page, and their test
  # (operations.md): usable in place, or copied to /etc/prometheus/ and
  # changed there.
  install(FILES ${zorvan_packaging}/prometheus/alerts.yml
                ${zorvan_packaging}/prometheus/alerts-test.yml
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/${ZORVAN_DEB_NAME}/prometheus COMPONENT deb EXCLUDE_FROM_ALL)
  install(FILES ${zorvan_packaging}/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME ${ZORVAN_DEB_NAME} COMPONENT deb EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "ZorvanWebServerMemo maintainers")
set(CPACK_PACKAGE_CONTACT "Seed 12c00b8b maintainers <maintainers@users.noreply.c-seed-12c00b8b.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI program for customer memos and balance sheets")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  # Program and Debian files in one package, installed to /usr.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL program deb)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME ${ZORVAN_DEB_NAME})
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZORVAN_DEB_REVISION})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION web)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Statically linked: it needs no other package to run. Any web server
  # with CGI support can start it.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "apache2 | lighttpd | nginx | httpd-cgi")
  # Under the summary, as the long description.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "The web server starts ZorvanWebServerMemo once for each request. It stores and
returns customers' free-text memos (POST /getmemo, /setmemo) in directories
the caller names, and publishes balance-sheet XML files (GET /balancete) from
a fixed tree. A drive such as C: is a directory below $ZORVAN_DRIVES
(default /mnt).
.
The package installs the program in /usr/lib/cgi-bin, configuration
snippets for Apache, lighttpd and nginx, and a systemd socket and service
that run it in its FastCGI mode for nginx; it enables none of them.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${zorvan_packaging}/debian/conffiles
      ${zorvan_packaging}/debian/prerm
      ${zorvan_packaging}/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
