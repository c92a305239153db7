#include <gtest/gtest.h>

#include "testsupport/TestUnits.h"

namespace {
class UnitEnvironment : public ::testing::Environment {
public:
  void SetUp() override { gs::test::InitializeTestUnits(); }
  void TearDown() override { gs::test::FinalizeTestUnits(); }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new UnitEnvironment);
  return RUN_ALL_TESTS();
}
