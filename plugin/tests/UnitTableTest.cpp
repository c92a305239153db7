// The unit start-up table: order, and unload undoing load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"
#include "plugin/UnitTable.h"
#include "testsupport/TestUnits.h"

namespace gs {

namespace test {
// Generated from the build's subsystems (plugin/CMakeLists.txt).
std::span<const TUnitList> SubsystemUnitLists();
}  // namespace test

namespace {

TEST(UnitTableTest, RunsEverySubsystemsListInBuildOrder) {
  const std::span<const TUnitList> built = test::SubsystemUnitLists();
  const std::span<const TUnitList> table = UnitTable();
  ASSERT_EQ(table.size(), built.size()) << "a subsystem's unit list is missing from plugin/UnitTable.cpp";
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].data(), built[i].data()) << "list " << i;
    EXPECT_EQ(table[i].size(), built[i].size());
  }
}

std::vector<std::string>* gEvents = nullptr;
void Observe(const char* name, bool initialising) { gEvents->push_back((initialising ? "+" : "-") + std::string(name)); }

TEST(UnitTableTest, FinaliseRunsInReverseAndUndoesLoad) {
  const size_t count = UnitCount(UnitTable());
  ASSERT_GT(count, 0u);
  EXPECT_STREQ(UnitAt(UnitTable(), 0).Name, "ErrorLogUnit");  // everything may log

  std::vector<std::string> events;
  gEvents = &events;
  // The shared test main has run the table already: start from unloaded.
  FinalizeUnits(Observe);
  EXPECT_EQ(InitializedUnitCount(), 0u);
  EXPECT_EQ(DummyLogger(), nullptr);
  char buffer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  TimeOfDayToBuffer(buffer, 0.5, false);  // a finalised unit writes nothing
  EXPECT_EQ(std::string(buffer, 8), "xxxxxxxx");

  events.clear();
  InitializeUnits(Observe);
  InitializeUnits(Observe);  // a second load does nothing
  EXPECT_EQ(InitializedUnitCount(), count);
  EXPECT_NE(DummyLogger(), nullptr);
  TimeOfDayToBuffer(buffer, 0.5, false);
  EXPECT_EQ(std::string(buffer, 8), "12:00:00");
  ASSERT_EQ(events.size(), count);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(events[i], "+" + std::string(UnitAt(UnitTable(), i).Name));

  events.clear();
  FinalizeUnits(Observe);
  ASSERT_EQ(events.size(), count);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(events[i], "-" + std::string(UnitAt(UnitTable(), count - 1 - i).Name));
  InitializeUnits();
  gEvents = nullptr;
}

}  // namespace
}  // namespace gs
