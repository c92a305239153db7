// MilterProc with arbitrary stage and reply bytes: the input is split at its
// first zero byte into the stage name and the host's reply. At "helo" the
// answer must be the greeting pattern's own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Components/Lib/RegEx.h"
#include "fuzz/FuzzHarness.h"
#include "plugin/MilterProc.h"

namespace {
struct FuzzHost {
  std::string Reply;
  int Calls = 0;
};

const char* Callback(void* context, const char* command) {
  auto* host = static_cast<FuzzHost*>(context);
  ++host->Calls;
  if (!command) __builtin_trap();
  return host->Calls == 1 ? host->Reply.c_str() : nullptr;
}
}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* zero = std::memchr(text, 0, size);
  const size_t stageLength = zero ? static_cast<size_t>(static_cast<const char*>(zero) - text) : size;
  const std::string stage(text, stageLength);
  FuzzHost host;
  if (stageLength < size) host.Reply.assign(text + stageLength + 1, size - stageLength - 1);
  const int32_t rc = MilterProc(&host, Callback, stage.c_str());
  if (rc != 0 && rc != 3) __builtin_trap();
  if (host.Calls > 2) __builtin_trap();
  if (stage == "helo") {
    static const gs::TCompiledRegEx pattern("<result>(helo|ehlo)[ ]+.*ylmf\\-pc.*</result>", gs::REGEX_CASELESS);
    const char* reply = host.Reply.c_str();
    if ((rc == 3) != pattern.Matches(reply, std::strlen(reply))) __builtin_trap();
  }
  return 0;
}
