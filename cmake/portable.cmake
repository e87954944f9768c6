# The portable build: an agent that needs nothing on the host but the C
# library and the GCC runtime beside it, for hosts that are not Debian. scripts/portable makes it, with its
# archive (cmake/portable-archive.cmake).
#
# libcurl comes from QUENDRIL_PORTABLE_CURL, the prefix of a static libcurl for
# HTTP and HTTPS alone that scripts/portable builds from Debian's source
# package; OpenSSL, nghttp2 and yaml-cpp are Debian's static archives; fmt is
# used header-only (Debian ships no static libfmt); the C++ runtime goes in
# too. Included before the libraries are looked up, in their place: the
# targets below carry the names that the rest of the build links.
#
# The executable has a fixed address: with no shared library of its own to
# load and nothing to relocate, it starts sooner and keeps less private memory.

set(QUENDRIL_PORTABLE_CURL "" CACHE PATH "Prefix of the static libcurl that scripts/portable builds")
if(NOT EXISTS "${QUENDRIL_PORTABLE_CURL}/lib/libcurl.a")
  message(FATAL_ERROR "QUENDRIL_PORTABLE needs QUENDRIL_PORTABLE_CURL, the prefix of a static libcurl "
    "(\"${QUENDRIL_PORTABLE_CURL}\" has none): build with scripts/portable")
endif()

# The tests link Debian's shared GoogleTest, which brings the shared C++
# runtime beside the static one: the end-to-end suite of a plain build runs
# against this agent instead (scripts/portable --test).
if(QUENDRIL_TESTS)
  message(STATUS "Portable build: no tests of its own; scripts/portable --test runs a plain build's suite")
  set(QUENDRIL_TESTS OFF)
endif()

find_package(Threads REQUIRED)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
find_library(QUENDRIL_NGHTTP2_STATIC libnghttp2.a REQUIRED)
find_library(QUENDRIL_YAML_CPP_STATIC libyaml-cpp.a REQUIRED)
find_path(QUENDRIL_FMT_INCLUDE fmt/format.h REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${QUENDRIL_PORTABLE_CURL}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUENDRIL_PORTABLE_CURL}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${QUENDRIL_NGHTTP2_STATIC};OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")

add_library(yaml-cpp STATIC IMPORTED)
set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${QUENDRIL_YAML_CPP_STATIC})

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QUENDRIL_FMT_INCLUDE}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
include(CheckPIESupported)
check_pie_supported()
add_compile_options(-fno-pie -ffunction-sections -fdata-sections)
# libgcc stays shared: the static unwinder of g++ 12 calls _dl_find_object,
# which would raise the glibc floor from 2.34 to 2.35 and shut out hosts such
# as the RHEL 9 family. libgcc_s.so.1 is on every glibc host (glibc loads it
# itself to cancel threads).
add_link_options(-static-libstdc++ -Wl,--gc-sections -Wl,-z,relro -Wl,-z,now)
