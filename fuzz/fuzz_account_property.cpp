// The administration API's property read into a buffer of the caller's size:
// any account record, any property of the table, any buffer length, and the
// groupware service answering with any text. A value is written whole into
// the buffer or not at all: the result is -1 (not served), -3 (too small,
// the length then the size needed and the buffer untouched) or the count
// of bytes written, never more than the buffer holds; passwords need the
// right to read them.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "config/APIProperties.h"
#include "config/AccountProperty.h"
#include "config/ConfigServices.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

namespace {

using namespace gs;

// The groupware, IM and control services, answering with the input's text.
class TAnsweringServices final : public IConfigServiceCalls {
public:
  bool IsServiceRunning(TServiceType) override { return Running; }
  bool CallGroupWareCommand(std::string& reply, const std::string&, const std::vector<std::string>&) override {
    reply = Reply;
    return Running;
  }
  bool CallIMCommand(std::string& reply, const std::string&, const std::string&) override {
    reply = Reply;
    return Running;
  }
  bool CallControlCommand(std::string& reply, const std::string&, const std::string&) override {
    reply = Reply;
    return Running;
  }
  std::string Reply;
  bool Running = false;
};

TAnsweringServices gServices;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartUnitsWithScratchConfig("UTC");
  SetConfigServiceCalls(&gServices);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two bytes pick the first property, two the buffer length, one the switches;
  // then the record, then the services' answer.
  if (size < 5) return 0;
  const size_t first = static_cast<size_t>(data[0] | data[1] << 8);
  const int32_t capacity = (data[2] | data[3] << 8) % 1024;
  const uint8_t switches = data[4];
  const std::string rest(reinterpret_cast<const char*>(data) + 5, size - 5);
  std::string image = rest.substr(0, TUserSetting::kSize);
  image.resize(TUserSetting::kSize, '\0');
  TUserSetting account;
  FUZZ_CHECK(account.Assign(image));
  gServices.Reply = rest.size() > TUserSetting::kSize ? rest.substr(TUserSetting::kSize) : std::string();
  gServices.Running = (switches & 1) != 0;
  TAPIObject api;
  api.PasswordRight = (switches & 2) != 0;

  // Sixty-four properties of the table from the one picked, each into a
  // buffer of exactly the caller's size, so a write past it is caught.
  for (size_t k = 0; k < 64; ++k) {
    const TAPIPropertyRow& row = kAPIPropertyRows[(first + k) % kAPIPropertyCount];
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(0xA5 ^ i);
    const std::vector<uint8_t> before = buffer;
    int32_t length = capacity;
    const int32_t result = GetAccountProperty(account, static_cast<int32_t>(TUserSetting::kSize), row.Command,
                                              buffer.empty() ? nullptr : buffer.data(), length,
                                              switches & 4 ? "fuzz.test" : nullptr, &api);
    if (result == kAPIBufferTooSmall) {
      FUZZ_CHECK(length > capacity);
      FUZZ_CHECK(buffer == before);
    } else if (result != kAPINotServed) {
      FUZZ_CHECK(result >= 0 && result <= capacity);
      // Nothing beyond what was written changed.
      FUZZ_CHECK(std::equal(buffer.begin() + result, buffer.end(), before.begin() + result));
    }
  }
  GroupwareSessionLogout(api, true);
  return 0;
}
