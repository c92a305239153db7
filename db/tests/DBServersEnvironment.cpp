// The database servers started by the suites of this program stop when its
// tests have run; the ODBC set-up is in place before they start.
#include <gtest/gtest.h>

#include "testsupport/DBTestServers.h"

namespace gs::test {
namespace {

class TDBServersEnvironment : public ::testing::Environment {
public:
  // The driver manager reads where its files are once per process: the
  // private set-up comes before any test touches ODBC.
  void SetUp() override { ODBCSetup(); }
  void TearDown() override { StopDBServers(); }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TDBServersEnvironment);

}  // namespace
}  // namespace gs::test
