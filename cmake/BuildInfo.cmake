# Build settings fixed into the executable. By default they derive from the commit being built,
# so two builds of one commit agree: version = commit date (UTC) as year.month.day, a hyphen and
# the first ten hex digits of the commit; buildUnix = the commit time in Unix seconds.
find_package(Git QUIET)
set(_edge_commit_date "")
set(_edge_commit_hash "")
set(_edge_commit_unix "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -c log.showSignature=false log -1 --format=%ct:%H
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE _edge_git OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE _edge_git_rc)
  if(_edge_git_rc EQUAL 0 AND _edge_git MATCHES "^([0-9]+):([0-9a-f]+)$")
    set(_edge_commit_unix ${CMAKE_MATCH_1})
    string(SUBSTRING ${CMAKE_MATCH_2} 0 10 _edge_commit_hash)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GIT_EXECUTABLE} -c log.showSignature=false log -1 --date=format-local:%Y.%m.%d --format=%cd
                    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                    OUTPUT_VARIABLE _edge_commit_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(_edge_commit_unix STREQUAL "")
  set(_edge_default_version "0.0.0-dev")
  set(_edge_default_unix "0")
else()
  set(_edge_default_version "${_edge_commit_date}-${_edge_commit_hash}")
  set(_edge_default_unix "${_edge_commit_unix}")
endif()
set(EDGE_VERSION "" CACHE STRING "Version text of the build (empty: from the commit)")
set(EDGE_BUILD_UNIX "" CACHE STRING "Build time in Unix seconds (empty: commit time)")
set(EDGE_UPDATE_PUBKEY "" CACHE STRING "Base64 Ed25519 public key that signs update manifests")
set(EDGE_VERSION_TEXT "${EDGE_VERSION}")
if(EDGE_VERSION_TEXT STREQUAL "")
  set(EDGE_VERSION_TEXT "${_edge_default_version}")
endif()
set(EDGE_BUILD_UNIX_TEXT "${EDGE_BUILD_UNIX}")
if(EDGE_BUILD_UNIX_TEXT STREQUAL "")
  set(EDGE_BUILD_UNIX_TEXT "${_edge_default_unix}")
endif()
# A new commit changes the defaults: configure again when HEAD moves.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/.git/logs/HEAD)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/.git/logs/HEAD)
endif()
# For the packaging script (scripts/make-dist.sh names the installer package after it).
file(WRITE ${CMAKE_BINARY_DIR}/build-version.txt "${EDGE_VERSION_TEXT}\n")
message(STATUS "tarvo-edge-agent version ${EDGE_VERSION_TEXT} (build ${EDGE_BUILD_UNIX_TEXT})")
