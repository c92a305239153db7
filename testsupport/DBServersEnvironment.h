// The database servers and the ODBC set-up a test program's suites use live
// as long as the program: the set-up is in place before the first test, and
// the servers stop (their data folders removed) when the last has run.
// Including this header registers that once per program, however many files
// include it; testsupport/DBTestSupport.h does, so every suite of database
// tests has it.
#pragma once

#include <gtest/gtest.h>

#include "testsupport/DBTestServers.h"

namespace gs::test {

class TDBServersEnvironment : public ::testing::Environment {
public:
  // The driver manager reads where its files are once per process: the
  // private set-up comes before any test touches ODBC.
  void SetUp() override { ODBCSetup(); }
  void TearDown() override { StopDBServers(); }
};

// One program-wide registration (an inline variable is initialised once).
inline ::testing::Environment* const gDBServersEnvironment =
    ::testing::AddGlobalTestEnvironment(new TDBServersEnvironment);

}  // namespace gs::test
