# Writes the header with the version and the commit the program is built from. Run at every
# build, so the commit is never the one the build was set up at; the header is rewritten only
# when its text changes, so a build from the same commit recompiles nothing.
#   -DTEMPLATE=<build_info.h.in> -DOUTPUT=<header> -DSOURCE_DIR=<repository> -DQL_VERSION=<version>
#   [-DQL_COMMIT=<commit>]: a commit given when the build was set up is used as is.
set(QL_BUILD_COMMIT "${QL_COMMIT}")
if(NOT QL_BUILD_COMMIT)
  execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${head}" 0 12 QL_BUILD_COMMIT)
  else()
    set(QL_BUILD_COMMIT "000000000000")
  endif()
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
