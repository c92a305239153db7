#include "plugin/MilterProc.h"

#include <cstring>

#include "Components/Lib/RegEx.h"

namespace {

constexpr const char* kHeloStage = "helo";
constexpr const char* kQueryCommand = "<command><name>getprop</name><arg1>%%temp%%</arg1></command>";
constexpr const char* kGreetingPattern = "<result>(helo|ehlo)[ ]+.*ylmf\\-pc.*</result>";
constexpr const char* kActionCommand =
    "<command><name>setprop</name><arg1>responsestr</arg1>"
    "<arg2>500 5.5.1 ylmf not welcome</arg2></command>";

constexpr int32_t kNoAction = 0;
constexpr int32_t kRejected = 3;

// Compiled when the library is loaded and never changed after; each thread
// matches with its own match data, so calls from many threads at once share
// nothing a caller can see and take no lock. The pattern has a cache line of
// its own: counters the other threads write must not share it.
struct alignas(64) TGreetingPattern {
  gs::TCompiledRegEx Pattern{kGreetingPattern, gs::REGEX_CASELESS};
};
const TGreetingPattern gGreeting;

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t MilterProc(void* context, TMilterCallback callback,
                                                                      const char* stage) {
  if (!stage || std::strcmp(stage, kHeloStage) != 0) return kNoAction;

  // The reply is matched before the host is called again, so a host that
  // reuses its buffer for the next answer cannot change what was matched.
  const char* reply = callback(context, kQueryCommand);
  if (!reply || !gGreeting.Pattern.Matches(reply, std::strlen(reply))) return kNoAction;

  callback(context, kActionCommand);
  return kRejected;
}
