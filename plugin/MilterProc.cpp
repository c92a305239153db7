#include "plugin/MilterProc.h"

#include <endian.h>

#include <cstdint>
#include <cstring>

#include "Components/Lib/RegEx.h"
#include "plugin/LibraryHost.h"

namespace {

constexpr const char* kHeloStage = "helo";
// Not an SMTP stage: the host's tick, which runs the library's periodic work.
constexpr const char* kTickStage = "tick";
constexpr const char* kQueryCommand = "<command><name>getprop</name><arg1>%%temp%%</arg1></command>";
constexpr const char* kGreetingPattern = "<result>(helo|ehlo)[ ]+.*ylmf\\-pc.*</result>";
constexpr const char* kActionCommand =
    "<command><name>setprop</name><arg1>responsestr</arg1>"
    "<arg2>500 5.5.1 ylmf not welcome</arg2></command>";

// The pattern cannot match a reply that lacks "ylmf-pc", in any case of its
// letters, and nearly every greeting lacks it: such a reply is answered
// without running the pattern. The hyphen has no case, so each place the
// text could stand is found by searching for the hyphen alone; the letters
// on either side are compared with their case bit set, which turns a byte
// into a lower-case letter only when it is that letter in either case.
constexpr size_t kRequiredLength = 7;
constexpr size_t kRequiredHyphen = 4;

bool HasRequiredText(const char* reply, size_t length) {
  if (length < kRequiredLength) return false;
  const char* hyphen = reply + kRequiredHyphen;
  const char* const lastHyphen = reply + length - (kRequiredLength - kRequiredHyphen);
  while (hyphen <= lastHyphen) {
    hyphen = static_cast<const char*>(std::memchr(hyphen, '-', static_cast<size_t>(lastHyphen - hyphen) + 1));
    if (!hyphen) return false;
    uint32_t before;  // "ylmf"
    uint16_t after;   // "pc"
    std::memcpy(&before, hyphen - kRequiredHyphen, sizeof(before));
    std::memcpy(&after, hyphen + 1, sizeof(after));
    if ((le32toh(before) | 0x20202020u) == 0x666d6c79u && (le16toh(after) | 0x2020u) == 0x6370u) return true;
    ++hyphen;
  }
  return false;
}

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
  if (!stage) return kNoAction;
  if (std::strcmp(stage, kHeloStage) != 0) {
    if (std::strcmp(stage, kTickStage) == 0) gs::LibraryTick();
    return kNoAction;
  }

  // The reply is matched before the host is called again, so a host that
  // reuses its buffer for the next answer cannot change what was matched.
  const char* reply = callback(context, kQueryCommand);
  if (!reply) return kNoAction;
  const size_t length = std::strlen(reply);
  if (!HasRequiredText(reply, length) || !gGreeting.Pattern.Matches(reply, length)) return kNoAction;

  callback(context, kActionCommand);
  return kRejected;
}
