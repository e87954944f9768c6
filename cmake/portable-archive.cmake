# The portable archive, made by `cpack` in the portable build's directory
# (scripts/portable does): quendril-agent-<version>-linux-<arch>.tar.gz, whose
# one folder is a base directory of the agent, ready where it is unpacked:
#
#   quendril-agent-1.2.2-linux-x86_64/quendril-agent
#   quendril-agent-1.2.2-linux-x86_64/config/.env               (0600: the token goes here)
#   quendril-agent-1.2.2-linux-x86_64/config/certificates.yaml
#   quendril-agent-1.2.2-linux-x86_64/data/                     (0700: private keys go here)
#   quendril-agent-1.2.2-linux-x86_64/README
#
# The agent would make data/ itself, 0755 like every directory it makes; the
# archive gives it 0700 from the start, as the Debian package does.

set(_quendril_portable_src ${CMAKE_SOURCE_DIR}/packaging)
set(_quendril_portable_bin ${CMAKE_BINARY_DIR}/portable)
file(MAKE_DIRECTORY ${_quendril_portable_bin}/data)

install(TARGETS quendril-agent RUNTIME DESTINATION . COMPONENT portable)
install(FILES ${_quendril_portable_src}/env.template DESTINATION config RENAME .env
  PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT portable)
install(FILES ${_quendril_portable_src}/etc/certificates.yaml DESTINATION config COMPONENT portable)
install(DIRECTORY ${_quendril_portable_bin}/data DESTINATION .
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE COMPONENT portable)
install(FILES ${_quendril_portable_src}/portable/README DESTINATION . COMPONENT portable)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME quendril-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME quendril-agent-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_ALL portable)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
