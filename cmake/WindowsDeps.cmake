# Third-party libraries of the Windows cross-build. Boost.Beast/Asio, nlohmann/json and {fmt} are
# header-only: their Debian headers are reached through a private include folder holding just
# those three (the Linux /usr/include must never be on the MinGW compiler's path). OpenSSL comes
# from scripts/build-openssl-mingw.sh as static libraries; GoogleTest is built from Debian's
# source package (/usr/src/googletest).

set(EDGE_OPENSSL_ROOT "" CACHE PATH "OpenSSL for MinGW-w64 (default: what scripts/build-openssl-mingw.sh prints)")
if(NOT EDGE_OPENSSL_ROOT)
  # Asked at every configure, so a change of the script's build options is picked up: it builds
  # on first use (minutes) or finds the finished cache (at once).
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/build-openssl-mingw.sh
                  OUTPUT_VARIABLE edge_openssl OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-openssl-mingw.sh failed")
  endif()
  set(EDGE_OPENSSL_ROOT ${edge_openssl})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/scripts/build-openssl-mingw.sh)
endif()
if(NOT EXISTS "${EDGE_OPENSSL_ROOT}/include/openssl/ssl.h")
  message(FATAL_ERROR "EDGE_OPENSSL_ROOT does not hold a MinGW OpenSSL build: run scripts/build-openssl-mingw.sh and pass its output")
endif()

set(sysinc ${CMAKE_BINARY_DIR}/sysinc)
file(MAKE_DIRECTORY ${sysinc})
foreach(lib boost nlohmann fmt)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing (scripts/bootstrap.sh installs it)")
  endif()
  file(CREATE_LINK /usr/include/${lib} ${sysinc}/${lib} SYMBOLIC)
endforeach()

add_library(edge_sysinc INTERFACE)
target_include_directories(edge_sysinc SYSTEM INTERFACE ${sysinc})
add_library(Boost::headers ALIAS edge_sysinc)
add_library(nlohmann_json::nlohmann_json ALIAS edge_sysinc)
add_library(edge_fmt INTERFACE)
target_link_libraries(edge_fmt INTERFACE edge_sysinc)
target_compile_definitions(edge_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS edge_fmt)

add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${EDGE_OPENSSL_ROOT}/lib64/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${EDGE_OPENSSL_ROOT}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${EDGE_OPENSSL_ROOT}/lib64/libssl.a
  INTERFACE_INCLUDE_DIRECTORIES ${EDGE_OPENSSL_ROOT}/include
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

if(EDGE_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  # GoogleTest is third-party code: the project's warnings (and -Werror) are not its business.
  get_directory_property(edge_saved_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "-Wa,-mbig-obj")
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${edge_saved_options}")
  # GoogleTest's own build defines the GTest:: names the test targets use.
endif()

# What the Windows code itself calls: sockets, the certificate stores, CNG random, processes,
# the service manager and the shell.
set(EDGE_WIN_SYSLIBS ws2_32 mswsock crypt32 bcrypt advapi32 user32 shell32 ole32 userenv)
