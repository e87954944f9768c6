# The Debian package, made by `cpack -G DEB` in the build directory from the
# build already there. Only the install component "agent" goes into it: the
# development server and the tests have no place on an operator's host.
#
# The agent looks for config/ and data/ beside its own executable, so the
# executable's directory holds two symbolic links that lead to where an
# operator looks for configuration and state:
#
#   /usr/lib/quendril-agent/quendril-agent   the executable
#   /usr/lib/quendril-agent/config -> /etc/quendril-agent
#   /usr/lib/quendril-agent/data   -> /var/lib/quendril-agent   (0700: private keys)
#   /usr/sbin/quendril-agent       -> ../lib/quendril-agent/quendril-agent
#
# The package owns the service: its systemd unit (what "quendril-agent
# install" writes for that executable), a drop-in that sandboxes it (and a
# unit that install wrote in /etc, which has the same name), one that gives
# it its reload (SIGHUP), the logrotate file of the script-based init
# systems' logs and Debian's maintainer scripts; and the shell completion of
# the command words.
#
# The agent takes its executable's path from the kernel, which resolves the
# link in /usr/sbin, so the base directory stays /usr/lib/quendril-agent.

set(QUENDRIL_PACKAGE_NAME quendril-agent)
set(QUENDRIL_PACKAGE_RELEASE 3)
set(QUENDRIL_PACKAGE_VERSION ${PROJECT_VERSION}-${QUENDRIL_PACKAGE_RELEASE})
set(QUENDRIL_PACKAGE_MAINTAINER "Quendril Agent Maintainers <agent-maintainers@quendril.example>"
  CACHE STRING "Maintainer field of the Debian package")

set(_quendril_pkg_src ${CMAKE_SOURCE_DIR}/packaging)
set(_quendril_pkg_bin ${CMAKE_BINARY_DIR}/packaging)
set(_quendril_libexec lib/${QUENDRIL_PACKAGE_NAME})
set(_quendril_etc /etc/${QUENDRIL_PACKAGE_NAME})
set(_quendril_state /var/lib/${QUENDRIL_PACKAGE_NAME})
set(_quendril_doc share/doc/${QUENDRIL_PACKAGE_NAME})
set(_quendril_share share/${QUENDRIL_PACKAGE_NAME})

# Made at configure time, so that cpack needs no build step of its own.
# gzip -n keeps name and time out of the file, as Debian asks.
file(MAKE_DIRECTORY ${_quendril_pkg_bin}/state/${QUENDRIL_PACKAGE_NAME} ${_quendril_pkg_bin}/sbin)
function(quendril_gzip source output)
  execute_process(COMMAND gzip -9 -n -c ${source}
    OUTPUT_FILE ${_quendril_pkg_bin}/${output}
    RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "gzip of ${source} failed: ${_result}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()
quendril_gzip(${_quendril_pkg_src}/changelog changelog.Debian.gz)
quendril_gzip(${_quendril_pkg_src}/NEWS.Debian NEWS.Debian.gz)
# The manual page names the build's version, the one project() gives: the
# heartbeat, `version` and the package's own version are that one too.
set(QUENDRIL_MANUAL_VERSION ${PROJECT_VERSION})
configure_file(${_quendril_pkg_src}/${QUENDRIL_PACKAGE_NAME}.8 ${_quendril_pkg_bin}/${QUENDRIL_PACKAGE_NAME}.8 @ONLY)
quendril_gzip(${_quendril_pkg_bin}/${QUENDRIL_PACKAGE_NAME}.8 ${QUENDRIL_PACKAGE_NAME}.8.gz)

# Links between top-level directories are absolute, those within /usr
# relative, as Debian's policy has them.
file(CREATE_LINK ${_quendril_etc} ${_quendril_pkg_bin}/config SYMBOLIC)
file(CREATE_LINK ${_quendril_state} ${_quendril_pkg_bin}/data SYMBOLIC)
file(CREATE_LINK ../${_quendril_libexec}/${QUENDRIL_PACKAGE_NAME}
  ${_quendril_pkg_bin}/sbin/${QUENDRIL_PACKAGE_NAME} SYMBOLIC)

install(TARGETS quendril-agent RUNTIME DESTINATION ${_quendril_libexec} COMPONENT agent)
install(FILES ${_quendril_pkg_bin}/config ${_quendril_pkg_bin}/data
  DESTINATION ${_quendril_libexec} COMPONENT agent)
install(FILES ${_quendril_pkg_bin}/sbin/${QUENDRIL_PACKAGE_NAME} DESTINATION sbin COMPONENT agent)

# .env is the operator's from the first install on: postinst writes it (0600,
# it is to hold the token) from the template only where it is missing, so that
# a change to the template never stops an upgrade at a conffile prompt.
# /etc/default/quendril-agent, which the service reads before it and which may
# hold the token too, and the state directory, which holds the private keys,
# are root's alone as well. lintian warns of these modes as unusual; they are
# meant.
install(FILES ${_quendril_pkg_src}/env.template ${_quendril_pkg_src}/alerts.rules.yml
  DESTINATION ${_quendril_share} COMPONENT agent)
install(FILES ${_quendril_pkg_src}/etc/default DESTINATION /etc/default RENAME ${QUENDRIL_PACKAGE_NAME}
  PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT agent)
install(FILES ${_quendril_pkg_src}/etc/certificates.yaml DESTINATION ${_quendril_etc} COMPONENT agent)
install(DIRECTORY ${_quendril_pkg_bin}/state/${QUENDRIL_PACKAGE_NAME} DESTINATION /var/lib
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE COMPONENT agent)

# Bookworm's helpers and lintian still take units from /lib.
set(_quendril_units /lib/systemd/system)
install(FILES ${_quendril_pkg_src}/${QUENDRIL_PACKAGE_NAME}.service DESTINATION ${_quendril_units} COMPONENT agent)
install(FILES ${_quendril_pkg_src}/hardening.conf ${_quendril_pkg_src}/reload.conf
  DESTINATION ${_quendril_units}/${QUENDRIL_PACKAGE_NAME}.service.d COMPONENT agent)
install(FILES ${_quendril_pkg_src}/bash-completion DESTINATION share/bash-completion/completions
  RENAME ${QUENDRIL_PACKAGE_NAME} COMPONENT agent)
install(FILES ${_quendril_pkg_src}/logrotate DESTINATION /etc/logrotate.d RENAME ${QUENDRIL_PACKAGE_NAME}
  COMPONENT agent)

install(FILES ${_quendril_pkg_src}/copyright ${_quendril_pkg_bin}/changelog.Debian.gz
  ${_quendril_pkg_bin}/NEWS.Debian.gz DESTINATION ${_quendril_doc} COMPONENT agent)
install(FILES ${_quendril_pkg_bin}/${QUENDRIL_PACKAGE_NAME}.8.gz DESTINATION share/man/man8 COMPONENT agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUENDRIL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUENDRIL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUENDRIL_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUENDRIL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared libraries come from dpkg-shlibdeps; the programs the agent runs do not.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS openssl)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Certificate management agent")
# Given as text, not as CPACK_PACKAGE_DESCRIPTION_FILE: cpack reads that file
# as XML-safe text, and "host's" reached the control file as "host&apos;s".
# Verbatim variables reach cpack as they are set here; without it the quotes
# in the text would end the value early.
file(READ ${_quendril_pkg_src}/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_quendril_pkg_src}/description)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_quendril_pkg_src}/conffiles ${_quendril_pkg_src}/postinst
  ${_quendril_pkg_src}/prerm ${_quendril_pkg_src}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

# The shipped alert rules: valid for Prometheus, and each alert raised by the
# series it is about (tests/packaging/alerts.test.yml).
if(QUENDRIL_TESTS)
  find_program(QUENDRIL_PROMTOOL promtool)
  if(QUENDRIL_PROMTOOL)
    add_test(NAME AlertRules.Check COMMAND ${QUENDRIL_PROMTOOL} check rules ${_quendril_pkg_src}/alerts.rules.yml)
    add_test(NAME AlertRules.Test COMMAND ${QUENDRIL_PROMTOOL} test rules alerts.test.yml
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/packaging)
  else()
    message(WARNING "promtool not found: the alert rules go untested; scripts/setup installs it")
  endif()
endif()

# The package's own test builds the package with cpack from this build and, as
# root, installs it for real: it runs apart from the unit tests, one test at a
# time, and after the agent and the development server are built.
if(QUENDRIL_TESTS AND QUENDRIL_PACKAGE_TESTS AND TARGET quendril_test_support)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB QUENDRIL_PACKAGE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/packaging/*_test.cpp)
  add_executable(quendril_package_tests ${QUENDRIL_PACKAGE_TESTS})
  target_link_libraries(quendril_package_tests PRIVATE quendril_test_support GTest::gtest_main quendril_warnings)
  target_compile_definitions(quendril_package_tests PRIVATE
    QUENDRIL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUENDRIL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUENDRIL_CPACK="${CMAKE_CPACK_COMMAND}"
    QUENDRIL_PACKAGE_VERSION="${QUENDRIL_PACKAGE_VERSION}")
  add_dependencies(quendril_package_tests quendril-agent)
  if(TARGET quendril-devserver)
    add_dependencies(quendril_package_tests quendril-devserver)
  endif()
  gtest_discover_tests(quendril_package_tests DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS package RESOURCE_LOCK quendril_package)
endif()
