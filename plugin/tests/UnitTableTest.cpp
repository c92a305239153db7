// The unit start-up table: order, and unload undoing load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"
#include "plugin/UnitTable.h"

namespace gs {
namespace {

std::vector<std::string>* gEvents = nullptr;
void Observe(const char* name, bool initialising) { gEvents->push_back((initialising ? "+" : "-") + std::string(name)); }

TEST(UnitTableTest, FinaliseRunsInReverseAndUndoesLoad) {
  size_t count = 0;
  const TUnitEntry* table = UnitTable(count);
  ASSERT_GT(count, 0u);
  EXPECT_STREQ(table[0].Name, "ErrorLogUnit");  // everything may log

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
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(events[i], "+" + std::string(table[i].Name));

  events.clear();
  FinalizeUnits(Observe);
  ASSERT_EQ(events.size(), count);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(events[i], "-" + std::string(table[count - 1 - i].Name));
  InitializeUnits();
  gEvents = nullptr;
}

}  // namespace
}  // namespace gs
