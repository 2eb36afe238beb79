# The Debian package qz-redis-metrics, built by CPack's DEB generator from the release build:
#   cpack --config build/release/CPackConfig.cmake -B <output dir>
# It holds the programs that call qz_package_program (stripped, in /usr/bin, each with its
# manual page), the systemd unit, the configuration file, the maintainer scripts and the
# documentation Debian asks for. The files besides the programs live in packaging/.
#
# Packaging is defined in builds without sanitizers only: a package of instrumented programs
# is of no use, and the manual pages run the programs at build time.
if(QZ_SANITIZE STREQUAL "" AND NOT QZ_FUZZ)
  set(QZ_PACKAGING ON)
else()
  set(QZ_PACKAGING OFF)
endif()

if(QZ_PACKAGING)
  find_program(QZ_HELP2MAN help2man REQUIRED)
  find_program(QZ_GZIP gzip REQUIRED)
  # Every packaged program and page; the package test builds nothing itself.
  add_custom_target(qz_package_files ALL)
endif()

# qz_package_program(TARGET [DESCRIPTION text] [MAN_TEMPLATE page.1.in MAN_OPTIONS generator])
# Puts the program TARGET in the package (/usr/bin, stripped) with its manual page in section
# 1, generated at build time so that it cannot drift from the program:
#   - by default help2man reads TARGET's --help screen (which must exit 0); DESCRIPTION is the
#     one line of the NAME section, and TARGET.h2m beside the calling CMakeLists.txt, if
#     present, adds sections (help2man's include format);
#   - with MAN_TEMPLATE, the page is that file with @OPTIONS@ replaced by what the program
#     MAN_OPTIONS prints for --man (the agent's options, from its option registry).
function(qz_package_program target)
  if(NOT QZ_PACKAGING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DESCRIPTION;MAN_TEMPLATE;MAN_OPTIONS" "" ${ARGN})
  install(TARGETS ${target} RUNTIME DESTINATION bin)
  # Debian's hardening: relocations read-only after start-up, every symbol bound at start-up.
  target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)

  set(page "${CMAKE_CURRENT_BINARY_DIR}/${target}.1.gz")
  set(script "${PROJECT_SOURCE_DIR}/cmake/GenerateManPage.cmake")
  set(common "-DOUT=${page}" "-DNAME=${target}" "-DVERSION=${PROJECT_VERSION}"
             "-DGZIP=${QZ_GZIP}")
  if(ARG_MAN_TEMPLATE)
    set(template "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_MAN_TEMPLATE}")
    add_custom_command(
      OUTPUT "${page}"
      COMMAND "${CMAKE_COMMAND}" ${common} "-DTEMPLATE=${template}"
              "-DOPTIONS_PROGRAM=$<TARGET_FILE:${ARG_MAN_OPTIONS}>" -P "${script}"
      DEPENDS "${template}" "${script}" ${ARG_MAN_OPTIONS}
      COMMENT "Writing the manual page of ${target}"
      VERBATIM)
  else()
    set(include "${CMAKE_CURRENT_SOURCE_DIR}/${target}.h2m")
    set(include_dep "")
    if(EXISTS "${include}")
      set(include_dep "${include}")
    endif()
    add_custom_command(
      OUTPUT "${page}"
      COMMAND "${CMAKE_COMMAND}" ${common} "-DHELP2MAN=${QZ_HELP2MAN}"
              "-DPROGRAM=$<TARGET_FILE:${target}>" "-DINCLUDE=${include}"
              "-DDESCRIPTION=${ARG_DESCRIPTION}" -P "${script}"
      DEPENDS ${target} ${include_dep} "${script}"
      COMMENT "Writing the manual page of ${target}"
      VERBATIM)
  endif()
  add_custom_target(${target}_man DEPENDS "${page}")
  add_dependencies(qz_package_files ${target} ${target}_man)
  install(FILES "${page}" DESTINATION share/man/man1)
endfunction()

if(NOT QZ_PACKAGING)
  return()
endif()

# cpack builds the target "preinstall" before it installs, and that target would otherwise
# build everything: the agent's build description changes on every build, so the agent and
# the tests that link it would be relinked while the test suite runs them. The package is made
# from what the build left, and qz_package_files (part of "all") makes sure all of it is there.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(pkg "${PROJECT_SOURCE_DIR}/packaging")
set(pkg_build "${PROJECT_BINARY_DIR}/packaging")
set(QZ_PACKAGE_RELEASE 1)
set(QZ_PACKAGE_VERSION "${PROJECT_VERSION}-${QZ_PACKAGE_RELEASE}")
set(doc_dir share/doc/qz-redis-metrics)

# The copyright file carries the same licence text as the agent's --license.
add_custom_command(
  OUTPUT "${pkg_build}/copyright"
  COMMAND "${CMAKE_COMMAND}" "-DOUT=${pkg_build}/copyright" "-DTEMPLATE=${pkg}/copyright.in"
          "-DAGENT=$<TARGET_FILE:qz-redis-metrics>"
          -P "${PROJECT_SOURCE_DIR}/cmake/GenerateCopyright.cmake"
  DEPENDS qz-redis-metrics "${pkg}/copyright.in"
          "${PROJECT_SOURCE_DIR}/cmake/GenerateCopyright.cmake"
  COMMENT "Writing the package's copyright file"
  VERBATIM)
configure_file("${pkg}/changelog.Debian.in" "${pkg_build}/changelog.Debian" @ONLY)
add_custom_command(
  OUTPUT "${pkg_build}/changelog.Debian.gz"
  COMMAND "${QZ_GZIP}" -9nkf "${pkg_build}/changelog.Debian"
  DEPENDS "${pkg_build}/changelog.Debian"
  VERBATIM)
add_custom_target(qz_package_docs DEPENDS "${pkg_build}/copyright"
                                          "${pkg_build}/changelog.Debian.gz")
add_dependencies(qz_package_files qz_package_docs)

install(FILES "${pkg_build}/copyright" "${pkg_build}/changelog.Debian.gz" "${pkg}/README.Debian"
        DESTINATION "${doc_dir}")
install(FILES "${pkg}/qz-redis-metrics.conf.example" DESTINATION "${doc_dir}/examples"
        RENAME qz-redis-metrics.conf)
install(FILES "${pkg}/lintian-overrides" DESTINATION share/lintian/overrides
        RENAME qz-redis-metrics)
# The plain unit, and the template for one agent per Redis server (qz-redis-metrics@NAME).
install(FILES "${pkg}/qz-redis-metrics.service" "${pkg}/qz-redis-metrics@.service"
        DESTINATION /lib/systemd/system)
# Root-owned in the archive; postinst gives it to the agents' group, which does not exist yet
# when the files are unpacked.
install(FILES "${pkg}/qz-redis-metrics.conf" DESTINATION /etc/orvasta
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
# Root's alone: systemd hands it to the agent (LoadCredential= of the unit).
install(FILES "${pkg}/qz-redis-metrics.credentials" DESTINATION /etc/orvasta
        PERMISSIONS OWNER_READ OWNER_WRITE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qz-redis-metrics)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR Orvasta)
set(CPACK_PACKAGE_CONTACT "Orvasta <support@orvasta.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${QZ_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orvasta <support@orvasta.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.orvasta.com/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Orvasta monitoring agent for Redis")
# The long description; CPack indents it and turns the empty line into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "qz-redis-metrics runs beside one Redis server: it reads INFO every second,
turns it into metrics for the local Orvasta aggregator agent, watches the
server's settings and restarts, relays query samples from the sniffer agent,
detects stalls, and reports its health and events to the Orvasta service.

The package also holds qz-status, which asks the running agent what it is
doing, qz-sink, which shows what the agent sends, and qz-digest, which shows
what the privacy filter keeps of query texts.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${pkg}/postinst;${pkg}/prerm;${pkg}/postrm;${pkg}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
