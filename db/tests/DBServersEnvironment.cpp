// The database servers started by the suites of this program stop when its
// tests have run.
#include <gtest/gtest.h>

#include "testsupport/DBTestServers.h"

namespace gs::test {
namespace {

class TDBServersEnvironment : public ::testing::Environment {
public:
  void TearDown() override { StopDBServers(); }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TDBServersEnvironment);

}  // namespace
}  // namespace gs::test
