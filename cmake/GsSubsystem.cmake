# gs_subsystem(<target> [UNITS <function>] DEPENDS <targets...> [LIBS <libs...>] [TEST_LIBS <libs...>]
#              [SUBDIRS <folders...>] [TEST_SHARDS <name>[/<N>] <gtest filter> ...]
#              [REST_SHARDS <N>])
# Every .cpp in the calling folder (and its platform-free subfolders named in
# SUBDIRS) becomes part of the static library <target>; every .cpp in tests/
# becomes part of the test executable <target>_tests. UNITS names the function that gives the subsystem's unit
# list (declared in <folder>/<function>.h, see platform/UnitList.h).
#
# TEST_SHARDS runs the suite as several ctest tests, one process each, so that
# slow groups (the cases of one database server, say) run side by side: each
# named shard runs the tests its filter picks, and the suite's own test runs
# the rest. A name "<name>/<N>" splits its shard into N processes
# (<target>_<name>_1 to _N, GoogleTest's own sharding over the filtered
# tests), and REST_SHARDS N splits the rest alike: each process should need
# at most a third of its time-out on two idle cores, so that a loaded
# machine still finishes it.
#
# Subsystems link only downwards: DEPENDS may name only subsystems made by an
# earlier gs_subsystem call, i.e. listed above this one in the top-level
# CMakeLists.txt. Anything else stops the configure step; an upward call goes
# through a seam of the lower subsystem (SEAMS.md). Three checks hold the
# code to what the CMake files declare:
# - the suite links only <target> and what it DEPENDS on (TEST_LIBS may add
#   outside libraries and the test host of a subsystem in its reach, never a
#   subsystem), and its main starts only the units
#   of those subsystems;
# - a link probe, a shared object of the whole library linked with
#   --no-undefined against the declared dependencies only, fails the build on
#   a call into any other subsystem;
# - gs_layering_checks() (called once all subsystems are declared) fails the
#   build on an include of a subsystem that <target> does not depend on.
set(GS_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Files (paths from the project root) that compile on their own in a unity
# build: each defines a name at file scope that a neighbour in its batch
# defines too, or (db/DBUnits.cpp) reaches outside headers whose macros give
# other values to names a neighbour uses (ODBC's SQL_TIMESTAMP against the
# Firebird client's). scripts/unity-clashes finds both kinds.
set(GS_UNITY_EXCLUDED
  Components/Lib/FileUnitVars.cpp
  Components/Lib/ObjectCollection.cpp
  Components/Lib/tests/UtilsUnitProcessTest.cpp
  accounts/AccountUnitAccess.cpp
  accounts/AccountUnitAuth.cpp
  accounts/AccountUnitSave.cpp
  accounts/DomainUnit.cpp
  accounts/DomainUnitFiles.cpp
  accounts/UserGroupsUnit.cpp
  accounts/dircache/DirectoryCache.cpp
  accounts/dircache/DirectoryCacheFolders.cpp
  accounts/dircache/DirectoryCacheScan.cpp
  accounts/dircache/DirectoryCacheSchedule.cpp
  accounts/dircache/DirectoryCacheWriteCache.cpp
  accounts/tests/DirCacheOpsTest.cpp
  config/ConfigServices.cpp
  crypto/FGIntModPow.cpp
  crypto/PatternUnit.cpp
  crypto/RSAUnit.cpp
  crypto/tests/OpenSSLUnitTest.cpp
  crypto/tests/SSLOtherTest.cpp
  crypto/tests/SSLUnitTest.cpp
  db/DBInterfacePool.cpp
  db/DBMainUnit.cpp
  db/DBMainUnitDomains.cpp
  db/DBMigration.cpp
  db/DBUnits.cpp
  db/ODBCUnit.cpp
  db/PQUnit.cpp
  db/StructureUnit.cpp
  db/mysql41.cpp
  db/mysqldb.cpp
  db/odbcdb.cpp
  db/postgredb.cpp
  db/sqlite3.cpp
  db/sqlitedb.cpp
  mime/MimeHeaders.cpp
  mime/MimeUnitText.cpp
  mime/MimeWriter.cpp
  mime/RTFToolsUnit.cpp
  mime/tests/MimeUnitRawHeadersTest.cpp
  mime/tests/TNEFParserTest.cpp
  net/HTTPUnit.cpp
  net/ServiceCommand.cpp
  net/tests/PipeObjsTest.cpp
  net/tests/ServerSocketTest.cpp
  net/tests/SocketsUnitTest.cpp
  net/tests/TlsPeersTest.cpp
  runtime/CommandUnitNames.cpp
  runtime/ServicePipe.cpp
  runtime/tests/ServiceUnitTest.cpp
  smtp/SMTPUnitCatalog.cpp
  smtp/SMTPUnitDSN.cpp
  smtp/SMTPUnitListCommands.cpp
  smtp/SMTPUnitListReplies.cpp
  smtp/SMTPUnitListServer.cpp
  smtp/SMTPUnitMessageFiles.cpp
  smtp/SMTPUnitUser.cpp
  smtp/tests/SMTPMessageFilesTest.cpp
  versit/EASContacts.cpp
  versit/EASConversion.cpp
  versit/EASNotes.cpp
  versit/FileItems.cpp
  versit/LDAPUnit.cpp
  versit/VersitConvert.cpp
  versit/VersitTypesWriter.cpp
  versit/VersitUnitCalendar.cpp
  versit/VersitUnitCard.cpp
  versit/VersitUnitNote.cpp
  versit/VersitValues.cpp
  versit/tests/EASContactsTest.cpp
  versit/tests/EASNotesTest.cpp
  versit/tests/VersitOracleTest.cpp
)

# Makes <target> a unity build when GS_UNITY is on (see the top-level
# CMakeLists.txt), leaving out the files of GS_UNITY_EXCLUDED. Call from the
# folder that declares the target.
function(gs_unity target)
  if(NOT GS_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${GS_UNITY_BATCH_SIZE})
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
    if(relative IN_LIST GS_UNITY_EXCLUDED)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
option(GS_LINK_PROBES "Build a link probe per subsystem" ${GS_TESTS})

function(gs_subsystem target)
  cmake_parse_arguments(A "" "UNITS;REST_SHARDS" "DEPENDS;LIBS;TEST_LIBS;SUBDIRS;TEST_SHARDS" ${ARGN})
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
        "call goes through a seam listed in SEAMS.md)")
    endif()
  endforeach()

  # Everything the target reaches, lowest first.
  set(closure "")
  foreach(dep IN LISTS links)
    get_property(reach GLOBAL PROPERTY GS_REACH_${dep})
    list(APPEND closure ${reach} ${dep})
  endforeach()
  set(reach "")
  foreach(subsystem IN LISTS earlier)
    if(subsystem IN_LIST closure)
      list(APPEND reach ${subsystem})
    endif()
  endforeach()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(lib IN LISTS A_TEST_LIBS)
    # A test host of testsupport/ plays the service of one subsystem and
    # links it: a suite may name it when that subsystem is its own or lies
    # below it.
    get_property(host_of GLOBAL PROPERTY GS_TEST_HOST_${lib})
    if(host_of AND NOT host_of STREQUAL target AND NOT host_of IN_LIST reach)
      message(FATAL_ERROR "${target} may not name ${lib} in TEST_LIBS: it links ${host_of}, which ${target} does not depend on")
    elseif(lib MATCHES "^gs_" AND NOT lib STREQUAL "gs_testservers" AND NOT host_of)
      message(FATAL_ERROR
        "${target} may not name ${lib} in TEST_LIBS: a suite links only its own subsystem and "
        "those it DEPENDS on; its tests move to the suite of the highest subsystem they use")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY GS_REACH_${target} ${reach})
  set_property(GLOBAL PROPERTY GS_FOLDER_${target} ${folder})
  set_property(GLOBAL PROPERTY GS_UNITS_${target} ${A_UNITS})
  set_property(GLOBAL APPEND PROPERTY GS_SUBSYSTEMS ${target})

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub IN LISTS A_SUBDIRS)
    file(GLOB sub_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND sources ${sub_sources})
  endforeach()
  if(NOT sources)
    # A subsystem whose units have not arrived yet still gives a target.
    set(sources ${GS_CMAKE_DIR}/empty.cpp)
  endif()
  if(GS_SHARED_SUBSYSTEMS)
    add_library(${target} SHARED ${sources})
  else()
    add_library(${target} STATIC ${sources})
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_DEPENDS} ${A_LIBS})
  gs_unity(${target})

  if(GS_LINK_PROBES AND GS_SHARED_SUBSYSTEMS)
    # The subsystem's own objects against the shared libraries of what it
    # declares: a call anywhere else stays undefined.
    add_library(${target}_probe SHARED $<TARGET_OBJECTS:${target}>)
    target_link_libraries(${target}_probe PRIVATE ${A_DEPENDS} ${A_LIBS})
    gs_probe_link_options(${target}_probe)
  elseif(GS_LINK_PROBES)
    add_library(${target}_probe SHARED ${GS_CMAKE_DIR}/empty.cpp)
    target_link_libraries(${target}_probe PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
    gs_probe_link_options(${target}_probe)
  endif()
  gs_static_twin(${target})

  if(GS_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests
     AND (NOT GS_TEST_SUBSYSTEMS OR ${target} IN_LIST GS_TEST_SUBSYSTEMS))
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(test_sources)
      # The data folder's absolute path lives in one generated file, not on
      # every test's command line, so compiler caching works across clones.
      set(data_dir_source ${CMAKE_CURRENT_BINARY_DIR}/${target}_test_data_dir.cpp)
      file(CONFIGURE OUTPUT ${data_dir_source} CONTENT
        "namespace gs::test { extern const char* const kTestDataDir = \"${CMAKE_CURRENT_SOURCE_DIR}/tests/data\"; }\n")
      # Compiled on its own: inside a unity batch it would make the batch
      # differ from clone to clone, so that no clone found it in the cache.
      set_source_files_properties(${data_dir_source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      # The suite's main starts the units of the subsystems it links.
      set(units_source ${CMAKE_CURRENT_BINARY_DIR}/${target}_test_units.cpp)
      gs_unit_lists_source(${units_source} TestUnits "${reach};${target}" [[
namespace {
constinit TUnitRunner gRunner;
}  // namespace
void InitializeTestUnits(TUnitObserver observer) { gRunner.Initialize(TestUnits(), observer); }
void FinalizeTestUnits(TUnitObserver observer) { gRunner.Finalize(TestUnits(), observer); }
]])
      add_executable(${target}_tests ${test_sources} ${data_dir_source} ${units_source})
      target_link_libraries(${target}_tests PRIVATE ${target} gs_testmain ${A_TEST_LIBS})
      target_compile_options(${target}_tests PRIVATE ${GS_TEST_COMPILE_OPTIONS})
      gs_unity(${target}_tests)
      set(rest "")
      set(shards ${A_TEST_SHARDS})
      while(shards)
        list(POP_FRONT shards name filter)
        set(parts 1)
        if(name MATCHES "^(.+)/([0-9]+)$")
          set(name ${CMAKE_MATCH_1})
          set(parts ${CMAKE_MATCH_2})
        endif()
        set(environment "")
        if(name STREQUAL "firebird")
          # A thread the Firebird client keeps until its own exit handler
          # ends it is often still there when the leak check runs at exit,
          # and the sanitizer keeps a wrong record of that thread's dynamic
          # thread-local block: reading it brought the check down ("Tracer
          # caught signal 11") after every test had passed. These shards
          # leave thread-local blocks out of the check: heap blocks are still
          # checked, and by then the main thread's thread-local objects are
          # gone (the loader's own lists, reached only from thread-local
          # state, are suppressed in testsupport/DBTestServers.cpp).
          set(environment "LSAN_OPTIONS=use_tls=0")
        endif()
        # A shard starts a test server of its own and takes 15 to 25
        # seconds, unless GS_TEST_SECONDS says otherwise.
        gs_suite_tests(${target} ${target}_${name} ${parts} "--gtest_filter=${filter}" "${environment}" 20)
        string(APPEND rest "${filter}:")
      endwhile()
      if(NOT A_REST_SHARDS)
        set(A_REST_SHARDS 1)
      endif()
      if(rest)
        gs_suite_tests(${target} ${target} ${A_REST_SHARDS} "--gtest_filter=-${rest}" "" 0)
      else()
        gs_suite_tests(${target} ${target} ${A_REST_SHARDS} "" "" 0)
      endif()
    endif()
  endif()
endfunction()

# Link options of a link probe <probe>: every reference must resolve. It is
# linked, never loaded.
function(gs_probe_link_options probe)
  target_link_options(${probe} PRIVATE -Wl,--no-undefined)
  if(GS_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang links the sanitizer runtime into programs only; the probe takes
    # the shared one so that its references resolve.
    target_link_options(${probe} PRIVATE -shared-libsan)
  endif()
  set_target_properties(${probe} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/probe)
endfunction()

# Sets <out> to <libs> with each project library (gs_*) replaced by its
# static twin when the subsystems are shared libraries (see
# gs_static_twin), unchanged otherwise.
function(gs_static_names out)
  set(names "")
  foreach(lib IN LISTS ARGN)
    if(GS_SHARED_SUBSYSTEMS AND lib MATCHES "^gs_")
      list(APPEND names ${lib}_static)
    else()
      list(APPEND names ${lib})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# With GS_SHARED_SUBSYSTEMS the suites and fuzz harnesses link each
# subsystem as a shared library, so that a program holds only its own code
# (hundreds of programs each holding a sanitized copy of the whole system
# would fill gigabytes). What ships must still be one library with every
# subsystem inside it: libgatesifter.so and the host link <target>_static,
# an archive of the same objects that links the static twins of <target>'s
# own links. Call after <target>'s last target_link_libraries.
function(gs_static_twin target)
  if(NOT GS_SHARED_SUBSYSTEMS)
    return()
  endif()
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT links)
    set(links "")
  endif()
  gs_static_names(static_links ${links})
  add_library(${target}_static STATIC $<TARGET_OBJECTS:${target}>)
  # Read when the build is written, so folders added after this call count.
  target_include_directories(${target}_static PUBLIC
    $<TARGET_PROPERTY:${target},INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(${target}_static PUBLIC ${static_links})
endfunction()

# About how many seconds the tests of 18 seconds or more take in a run on
# two cores (the longer of the ci and tsan stages). A fresh build has no
# timings of ctest's own, and ctest then starts the tests of highest COST
# first: the long ones go first, so that none is left running alone at the
# end of a stage while the other cores idle. Once ctest has timed a test,
# its own figure counts instead.
set(GS_TEST_SECONDS
  gs_sync_mariadb_2 96 gs_im 75 gs_voip 70 gs_groupware_sessions_mariadb 67 gs_sync_mariadb_1 65
  gs_groupware_sessions_postgresql 59 gs_groupware_records 54 gs_imap 51 gs_security 46 gs_crypto 45 gs_plugin 44
  gs_readme_reports_planted 43 gs_accounts_mariadb_1 40 gs_smtp 39 gs_accounts_postgresql_3 36
  gs_accounts_mariadb_2 34 gs_db_mariadb_4 34 gs_accounts_firebird_2 33 gs_net 29 gs_accounts_postgresql_2 29
  gs_accounts_mariadb_4 29 gs_db_mariadb_3 28 gs_accounts_postgresql_1 27 gs_accounts_mariadb_3 27
  gs_accounts_mariadb_5 27 gs_accounts_2 26 gs_db_mariadb_1 25 gs_groupware_sessions 24 gs_db_mariadb_2 24
  gs_sync_1 22 gs_sync_2 21 gs_db_firebird_1 21 gs_runtime 20 gs_unity_clashes 19
  gs_include_cycles_reports_planted 18)

# Gives the tests of <target> paths of the build as constants: after the
# target, pairs of a name and a value (generator expressions allowed), each
# becoming gs::test::<name>, a "const char* const" the sources declare extern.
# They are written to a file compiled on its own: a definition on the command
# line, or a path inside a unity batch, differs from clone to clone and would
# keep the sources out of the compiler cache.
function(gs_test_paths target)
  set(text "namespace gs::test {\n")
  # Quoted, so that an empty value keeps its place.
  set(pairs "${ARGN}")
  while(pairs)
    list(POP_FRONT pairs name value)
    string(APPEND text "extern const char* const ${name} = \"${value}\";\n")
  endwhile()
  string(APPEND text "}  // namespace gs::test\n")
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp)
  file(GENERATE OUTPUT ${source} CONTENT "${text}")
  set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${source})
endfunction()

# Sets the COST of <test>: its seconds from GS_TEST_SECONDS, else <default>.
function(gs_test_cost test default)
  list(FIND GS_TEST_SECONDS ${test} at)
  set(cost ${default})
  if(at GREATER -1)
    math(EXPR at "${at} + 1")
    list(GET GS_TEST_SECONDS ${at} cost)
  endif()
  set_tests_properties(${test} PROPERTIES COST ${cost})
endfunction()

# Adds the ctest tests <name> (or <name>_1 to _<parts>, each one shard of
# GoogleTest's own) that run <target>_tests with <filter> (may be empty) and
# the "NAME=value" <environment>.
function(gs_suite_tests target name parts filter environment cost)
  foreach(part RANGE 1 ${parts})
    set(test ${name})
    set(env ${environment})
    if(parts GREATER 1)
      set(test ${name}_${part})
      math(EXPR index "${part} - 1")
      list(APPEND env GTEST_TOTAL_SHARDS=${parts} GTEST_SHARD_INDEX=${index})
    endif()
    add_test(NAME ${test} COMMAND ${target}_tests ${filter})
    set_tests_properties(${test} PROPERTIES TIMEOUT 600)
    gs_test_cost(${test} ${cost})
    if(env)
      set_tests_properties(${test} PROPERTIES ENVIRONMENT "${env}")
    endif()
  endforeach()
endfunction()

# Writes <file>, which defines gs::test::<function>() giving the unit lists
# of the subsystems in order, and then the extra code.
function(gs_unit_lists_source file function subsystems extra)
  set(includes "")
  set(lists "")
  foreach(subsystem IN LISTS subsystems)
    get_property(units GLOBAL PROPERTY GS_UNITS_${subsystem})
    get_property(folder GLOBAL PROPERTY GS_FOLDER_${subsystem})
    if(units)
      string(APPEND includes "#include \"${folder}/${units}.h\"\n")
      string(APPEND lists "${units}(), ")
    endif()
  endforeach()
  if(lists)
    set(body "  static const TUnitList lists[] = {${lists}};\n  return lists;")
  else()
    set(body "  return {};")
  endif()
  file(CONFIGURE OUTPUT ${file} CONTENT "#include \"testsupport/TestUnits.h\"
${includes}
namespace gs::test {
std::span<const TUnitList> ${function}() {
${body}
}
${extra}}  // namespace gs::test
")
endfunction()

# One build step per subsystem that refuses an include of a subsystem outside
# its reach (its own folder and those it links). Tests may also include
# testsupport/. Call once, after the last gs_subsystem.
function(gs_layering_checks)
  get_property(subsystems GLOBAL PROPERTY GS_SUBSYSTEMS)
  set(owners "")
  foreach(subsystem IN LISTS subsystems)
    get_property(folder GLOBAL PROPERTY GS_FOLDER_${subsystem})
    list(APPEND owners "${folder}=${subsystem}")
  endforeach()
  foreach(subsystem IN LISTS subsystems)
    get_property(folder GLOBAL PROPERTY GS_FOLDER_${subsystem})
    get_property(reach GLOBAL PROPERTY GS_REACH_${subsystem})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${folder}/*.h ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    set(config ${CMAKE_BINARY_DIR}/layering/${subsystem}.cmake)
    set(stamp ${CMAKE_BINARY_DIR}/layering/${subsystem}.stamp)
    file(CONFIGURE OUTPUT ${config} CONTENT [[
set(SUBSYSTEM "@subsystem@")
set(ROOT "@PROJECT_SOURCE_DIR@")
set(OWNERS "@owners@")
set(ALLOWED "@subsystem@;@reach@")
set(FILES "@files@")
]] @ONLY)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DCONFIG=${config} -DSTAMP=${stamp} -P ${GS_CMAKE_DIR}/CheckIncludes.cmake
      DEPENDS ${files} ${config} ${GS_CMAKE_DIR}/CheckIncludes.cmake
      COMMENT "Checking the includes of ${subsystem}" VERBATIM)
    add_custom_target(${subsystem}_includes ALL DEPENDS ${stamp})
    add_dependencies(${subsystem} ${subsystem}_includes)
  endforeach()
endfunction()
