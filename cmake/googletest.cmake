# GoogleTest for a cross build: no GoogleTest library exists for the target,
# so it is compiled here, with the same compiler, from the sources that
# Debian's googletest package installs. Gives the targets GTest::gtest and
# GTest::gtest_main, as find_package(GTest) does for a native build.

set(ZORVAN_GTEST_SOURCE_DIR /usr/src/googletest/googletest
    CACHE PATH "GoogleTest sources (Debian package googletest)")
if(NOT EXISTS ${ZORVAN_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${ZORVAN_GTEST_SOURCE_DIR}: install the googletest package")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${ZORVAN_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
