# cmake --install lays out exactly the library, the host, the settings tool
# and the header under a prefix; the installed host runs with the installed
# library, the installed tool makes and changes a settings file, and host
# programs in C and C++ compile against the installed header alone.
# Run with -DBUILD_DIR= -DLIBDIR= -DCC= -DCXX=.
set(prefix ${BUILD_DIR}/install-test)
file(REMOVE_RECURSE ${prefix})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nexit ${rc}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE files RELATIVE ${prefix} ${prefix}/*)
list(SORT files)
set(expected bin/gatesifter-host bin/gatesifter-settings include/MilterProc.h ${LIBDIR}/libgatesifter.so)
list(SORT expected)
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "installed: ${files}\nexpected: ${expected}")
endif()

# Nothing beside the installed host: it must find the library by itself.
run(${prefix}/bin/gatesifter-host --stage helo --greeting "EHLO ylmf-pc")
if(NOT out MATCHES "return code: 3\nsetprop responsestr = 500 5.5.1 ylmf not welcome")
  message(FATAL_ERROR "installed host:\n${out}")
endif()

file(MAKE_DIRECTORY ${prefix}/config)
run(${prefix}/bin/gatesifter-settings --config ${prefix}/config --new --set SIPPort=5070)
run(${prefix}/bin/gatesifter-settings --config ${prefix}/config --get SIPPort --get ServerName)
if(NOT out STREQUAL "5070\nlocalhost\n")
  message(FATAL_ERROR "installed settings tool:\n${out}")
endif()

file(WRITE ${prefix}/host.c [[
#include <MilterProc.h>
static const char* Answer(void* context, const char* command) { (void)context; (void)command; return 0; }
int main(void) {
  TMilterCallback callback = Answer;
  int32_t (*proc)(void*, TMilterCallback, const char*) = MilterProc;
  return callback && proc ? 0 : 1;
}
]])
file(COPY_FILE ${prefix}/host.c ${prefix}/host.cpp)
run(${CC} -std=c99 -Wall -Wextra -Werror -fsyntax-only -I${prefix}/include ${prefix}/host.c)
run(${CXX} -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I${prefix}/include ${prefix}/host.cpp)
file(REMOVE_RECURSE ${prefix})
