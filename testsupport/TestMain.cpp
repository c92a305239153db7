#include <gtest/gtest.h>

#include "plugin/UnitTable.h"

namespace {
class UnitEnvironment : public ::testing::Environment {
public:
  void SetUp() override { gs::InitializeUnits(); }
  void TearDown() override { gs::FinalizeUnits(); }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new UnitEnvironment);
  return RUN_ALL_TESTS();
}
