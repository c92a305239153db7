# gs_subsystem(<target> DEPENDS <targets...> [LIBS <libs...>] [TEST_LIBS <libs...>]
#              [SUBDIRS <folders...>] [TEST_SHARDS <name> <gtest filter> ...])
# Every .cpp in the calling folder (and its platform-free subfolders named in
# SUBDIRS) becomes part of the static library <target>; every .cpp in tests/
# becomes part of the test executable <target>_tests.
#
# TEST_SHARDS runs the suite as several ctest tests, one process each, so that
# slow groups (the cases of one database server, say) run side by side: each
# named shard runs the tests its filter picks, and the suite's own test runs
# the rest.
#
# Subsystems link only downwards: DEPENDS may name only subsystems made by an
# earlier gs_subsystem call, i.e. listed above this one in the top-level
# CMakeLists.txt. Anything else stops the configure step; an upward call goes
# through an interface of the lower subsystem, filled in at unit start-up.
function(gs_subsystem target)
  cmake_parse_arguments(A "" "" "DEPENDS;LIBS;TEST_LIBS;SUBDIRS;TEST_SHARDS" ${ARGN})
  get_property(earlier GLOBAL PROPERTY GS_SUBSYSTEMS)
  # A project target named in LIBS is held to the same rule.
  set(links ${A_DEPENDS})
  foreach(lib IN LISTS A_LIBS)
    if(lib MATCHES "^gs_")
      list(APPEND links ${lib})
    endif()
  endforeach()
  foreach(dep IN LISTS links)
    if(NOT dep IN_LIST earlier)
      message(FATAL_ERROR
        "${target} may not link ${dep}: ${dep} is not a subsystem listed above ${target} "
        "in the top-level CMakeLists.txt (subsystems link only downwards; an upward "
        "call goes through an interface registered at unit start-up)")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY GS_SUBSYSTEMS ${target})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub IN LISTS A_SUBDIRS)
    file(GLOB sub_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND sources ${sub_sources})
  endforeach()
  if(NOT sources)
    # A subsystem whose units have not arrived yet still gives a target.
    set(sources ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/empty.cpp)
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_DEPENDS} ${A_LIBS})
  if(GS_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests
     AND (NOT GS_TEST_SUBSYSTEMS OR ${target} IN_LIST GS_TEST_SUBSYSTEMS))
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(test_sources)
      # The data folder's absolute path lives in one generated file, not on
      # every test's command line, so compiler caching works across clones.
      set(data_dir_source ${CMAKE_CURRENT_BINARY_DIR}/${target}_test_data_dir.cpp)
      file(CONFIGURE OUTPUT ${data_dir_source} CONTENT
        "namespace gs::test { extern const char* const kTestDataDir = \"${CMAKE_CURRENT_SOURCE_DIR}/tests/data\"; }\n")
      add_executable(${target}_tests ${test_sources} ${data_dir_source})
      target_link_libraries(${target}_tests PRIVATE ${target} gs_testmain ${A_TEST_LIBS})
      target_compile_options(${target}_tests PRIVATE ${GS_TEST_COMPILE_OPTIONS})
      set(rest "")
      set(shards ${A_TEST_SHARDS})
      while(shards)
        list(POP_FRONT shards name filter)
        add_test(NAME ${target}_${name} COMMAND ${target}_tests --gtest_filter=${filter})
        set_tests_properties(${target}_${name} PROPERTIES TIMEOUT 600)
        string(APPEND rest "${filter}:")
      endwhile()
      if(rest)
        add_test(NAME ${target} COMMAND ${target}_tests --gtest_filter=-${rest})
      else()
        add_test(NAME ${target} COMMAND ${target}_tests)
      endif()
      set_tests_properties(${target} PROPERTIES TIMEOUT 600)
    endif()
  endif()
endfunction()
