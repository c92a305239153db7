# Copies the layering project to WORK, plants the violation PLANT in the copy
# and checks that configuring or building it fails with the expected message
# (PLANT empty: that the clean copy builds).
# SHARED=ON builds the subsystems as shared libraries (GS_SHARED_SUBSYSTEMS).
#   cmake -DPLANT=<kind> [-DSHARED=ON] -DSOURCE=<project> -DWORK=<folder>
#         -DGS_CMAKE_DIR=<cmake> -DCXX=<compiler> -P PlantViolation.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SHARED)
  set(SHARED OFF)
endif()
file(REMOVE_RECURSE ${WORK})
file(COPY ${SOURCE}/ DESTINATION ${WORK}/src)
set(low ${WORK}/src/low)
set(stage build)
if(PLANT MATCHES "^(DEPENDS|LIBS|TEST_LIBS)$")
  file(WRITE ${low}/CMakeLists.txt "gs_subsystem(gs_low ${PLANT} gs_high)\n")
  set(stage configure)
  if(PLANT STREQUAL "TEST_LIBS")
    set(expected "gs_low may not name gs_high in TEST_LIBS")
  else()
    set(expected "gs_low may not link gs_high: gs_high is not a subsystem listed above gs_low")
  endif()
elseif(PLANT STREQUAL "CALL")
  # Declared by hand, so that only the link can see it.
  file(APPEND ${low}/Low.cpp "int High();\nint LowCallsHigh() { return High(); }\n")
  set(expected "undefined reference to `High\\(\\)'")
elseif(PLANT STREQUAL "INCLUDE")
  file(APPEND ${low}/Low.cpp "#include \"high/High.h\"\n")
  set(expected "low/Low.cpp includes \"high/High.h\": gs_low does not link gs_high")
elseif(NOT PLANT STREQUAL "")
  message(FATAL_ERROR "unknown violation ${PLANT}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/src -B ${WORK}/build -G Ninja
                        -DCMAKE_CXX_COMPILER=${CXX} -DGS_CMAKE_DIR=${GS_CMAKE_DIR}
                        -DGS_SHARED_SUBSYSTEMS=${SHARED}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build
                  RESULT_VARIABLE result OUTPUT_VARIABLE build_output ERROR_VARIABLE build_output)
  string(APPEND output "${build_output}")
  set(failed_at build)
else()
  set(failed_at configure)
endif()

if(PLANT STREQUAL "")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the clean project failed to ${failed_at}:\n${output}")
  endif()
elseif(result EQUAL 0)
  message(FATAL_ERROR "the planted ${PLANT} violation was not refused")
elseif(NOT failed_at STREQUAL stage OR NOT output MATCHES "${expected}")
  message(FATAL_ERROR "the planted ${PLANT} violation failed the ${failed_at} step without "
                      "\"${expected}\":\n${output}")
endif()
