#include "platform/VclBase.h"

#include <gtest/gtest.h>

#include <memory>

namespace gs {
namespace {

// Collections free their items through TObject pointers and handlers catch
// Exception: both must reach the derived class.
TEST(VclBase, ObjectsDieWholeAndExceptionsKeepTheirText) {
  class TCounted : public TObject {
  public:
    explicit TCounted(int& freed) : FFreed(freed) {}
    ~TCounted() override { ++FFreed; }

  private:
    int& FFreed;
  };
  int freed = 0;
  std::unique_ptr<TObject> object = std::make_unique<TCounted>(freed);
  object.reset();
  EXPECT_EQ(freed, 1);

  class EDerived : public Exception {
  public:
    using Exception::Exception;
  };
  try {
    throw EDerived("first");
  } catch (Exception& e) {
    EXPECT_STREQ(e.what(), "first");
    e.SetMessage("changed: " + e.Message());
    EXPECT_STREQ(e.what(), "changed: first");
  }
}

}  // namespace
}  // namespace gs
