#include "plugin/MilterProc.h"

#include <string>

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

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t MilterProc(void* context, TMilterCallback callback,
                                                                      const char* stage) {
  const std::string stageCopy = stage ? stage : "";
  if (stageCopy != kHeloStage) return kNoAction;

  const char* reply = callback(context, kQueryCommand);
  const std::string replyCopy = reply ? reply : "";
  // Compiled, run and freed on every call: the call keeps no state.
  if (!gs::RegExMatch(kGreetingPattern, replyCopy, gs::REGEX_CASELESS)) return kNoAction;

  callback(context, kActionCommand);
  return kRejected;
}
