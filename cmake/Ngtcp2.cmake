# ngtcp2 is built from Debian's source package (fetched by scripts/setup.sh)
# as static libraries with the GnuTLS crypto backend. Targets:
#   ngtcp2::ngtcp2          the public API
#   ngtcp2::internal        the same plus the library's private headers, for
#                           the one translation unit that hooks congestion control
set(VELMORIC_NGTCP2_VERSION "0.12.1")
file(GLOB _ngtcp2_dirs LIST_DIRECTORIES true "${VELMORIC_CACHE}/src/ngtcp2-${VELMORIC_NGTCP2_VERSION}*")
list(LENGTH _ngtcp2_dirs _n)
if(_n EQUAL 0)
  message(FATAL_ERROR "ngtcp2 ${VELMORIC_NGTCP2_VERSION} source not found under ${VELMORIC_CACHE}/src: run scripts/setup.sh")
endif()
list(GET _ngtcp2_dirs 0 NGTCP2_SOURCE_DIR)
set(NGTCP2_SOURCE_DIR "${NGTCP2_SOURCE_DIR}" CACHE INTERNAL "")

set(ENABLE_GNUTLS ON CACHE BOOL "" FORCE)
set(ENABLE_OPENSSL OFF CACHE BOOL "" FORCE)
set(ENABLE_BORINGSSL OFF CACHE BOOL "" FORCE)
set(ENABLE_PICOTLS OFF CACHE BOOL "" FORCE)
set(ENABLE_WOLFSSL OFF CACHE BOOL "" FORCE)
set(ENABLE_JEMALLOC OFF CACHE BOOL "" FORCE)
set(ENABLE_SHARED_LIB OFF CACHE BOOL "" FORCE)
set(ENABLE_STATIC_LIB ON CACHE BOOL "" FORCE)
set(ENABLE_WERROR OFF CACHE BOOL "" FORCE)
set(ENABLE_DEBUG OFF CACHE BOOL "" FORCE)
set(ENABLE_ASAN OFF CACHE BOOL "" FORCE)
# The library's own test and example programs need tools we do not install.
set(CMAKE_DISABLE_FIND_PACKAGE_CUnit ON)
set(CMAKE_DISABLE_FIND_PACKAGE_Libev ON)
set(CMAKE_DISABLE_FIND_PACKAGE_Libnghttp3 ON)
set(CMAKE_DISABLE_FIND_PACKAGE_Jemalloc ON)

set(_saved_build_type "${CMAKE_BUILD_TYPE}")
add_subdirectory("${NGTCP2_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/ngtcp2" EXCLUDE_FROM_ALL SYSTEM)
set(CMAKE_BUILD_TYPE "${_saved_build_type}")

# The library's CMake build keeps its assertions in every build type; its
# release tarballs do not. A library assertion ends the whole server, so
# optimised builds compile them out, and the sanitizer build, which the tests
# run on, keeps them to catch misuse.
if(NOT VELMORIC_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  foreach(_t ngtcp2_static ngtcp2_crypto_gnutls_static)
    target_compile_definitions(${_t} PRIVATE NDEBUG)
  endforeach()
endif()

add_library(ngtcp2_public INTERFACE)
target_link_libraries(ngtcp2_public INTERFACE ngtcp2_crypto_gnutls_static ngtcp2_static PkgConfig::GNUTLS)
target_include_directories(ngtcp2_public SYSTEM BEFORE INTERFACE
  "${NGTCP2_SOURCE_DIR}/lib/includes" "${CMAKE_BINARY_DIR}/ngtcp2/lib/includes"
  "${NGTCP2_SOURCE_DIR}/crypto/includes")
target_compile_definitions(ngtcp2_public INTERFACE NGTCP2_STATICLIB)
add_library(ngtcp2::ngtcp2 ALIAS ngtcp2_public)

add_library(ngtcp2_internal INTERFACE)
target_link_libraries(ngtcp2_internal INTERFACE ngtcp2_public)
target_include_directories(ngtcp2_internal SYSTEM INTERFACE "${NGTCP2_SOURCE_DIR}/lib" "${CMAKE_BINARY_DIR}/ngtcp2")
add_library(ngtcp2::internal ALIAS ngtcp2_internal)
