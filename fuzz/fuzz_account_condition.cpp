// Account conditions over arbitrary bytes, rewritten for several accounts
// and evaluated by mail flow's expression engine: never crashes or hangs,
// the rewritten text stays within what substitution can add, and the result
// is the engine's verdict on it. The first byte picks the account.
#include <cstdint>
#include <string>

#include "config/AccountCondition.h"
#include "config/ConfigServices.h"
#include "db/AccountRecords.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"

namespace {

using namespace gs;

TUserSetting Account(uint8_t pick) {
  TUserSetting a;
  a.Set(TUserSetting::Attribute, static_cast<TAliasAttribute>(pick % (aaResource + 1)));
  a.Set(TUserSetting::Alias, pick & 0x10 ? "o'brien;''%_*?" : "john;jd");
  a.Set(TUserSetting::Name, std::string(250, pick & 0x20 ? '\'' : 'n'));
  a.Set(UserFields::MaxBoxSize, pick & 0x40 ? -1 : 2048);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The unit table serves the engine to the account conditions.
  gs::fuzz::StartUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const TUserSetting account = Account(data[0]);
  const std::string condition(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool result = EvaluateAccountCondition(condition, account);
  if (condition.empty()) {
    FUZZ_CHECK(result);
    return 0;
  }
  const std::string text = RewriteAccountCondition(condition, account);
  // Each byte becomes at most three ("=" spaced, "<=" and ">=" four for
  // two), and each property word
  // (three bytes at least) at most a quoted value with every quote doubled.
  FUZZ_CHECK(text.size() <= 3 * condition.size() + 1 + (condition.size() / 3 + 1) * 512);
  bool expected = false;
  try {
    expected = ConfigMailFlow().EvaluateExpression(text) > 0;
  } catch (const std::exception&) {
  }
  FUZZ_CHECK(result == expected);
  return 0;
}
