# Compile settings shared by every velmoric target.
add_library(velmoric_options INTERFACE)
target_compile_options(velmoric_options INTERFACE -Wall -Wextra)
# A build that must stay clean (CI) turns our warnings into errors; the QUIC
# library's are its own.
if(VELMORIC_WERROR)
  target_compile_options(velmoric_options INTERFACE -Werror)
endif()
target_compile_definitions(velmoric_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
target_include_directories(velmoric_options INTERFACE "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(velmoric_options INTERFACE Boost::headers fmt::fmt Threads::Threads)

# velmoric_module(NAME SOURCES... [DEPS ...]) declares the static library of
# one module, velmoric_NAME.
function(velmoric_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velmoric_${name} STATIC ${M_SOURCES})
  target_link_libraries(velmoric_${name} PUBLIC velmoric_options ${M_DEPS})
endfunction()

# velmoric_test(NAME SOURCES... [DEPS ...] [LABELS ...]) declares one
# GoogleTest program and registers its tests with ctest.
function(velmoric_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE velmoric_options ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
