// IP-list lines, IP patterns, SMTP path addresses, condition texts and stored
// schedule records over arbitrary bytes: never crash or hang, and an address
// always matches itself.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitSchedule.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  // The hook discards its text, so errors that malformed input provokes are not written out on
  // each run.
  gs::SetRuntimeErrorLog([](const std::string&) { return true; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const uint8_t mode = data[0];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = input.find('\0');
  const std::string a = input.substr(0, nul);
  // Without a NUL, a is the whole input and b is empty; only the first NUL cuts, so b may hold
  // more of them.
  const std::string b = nul == std::string::npos ? std::string() : input.substr(nul + 1);

  // The low two bits pick the case and bit 2 is a separate flag: mode 5 runs case 1 with the flag
  // set.
  switch (mode % 4) {
    case 0: {
      // The prepared list gives the verdict of the walk.
      gs::TIPList prepared;
      prepared.AddList(b);
      prepared.Finish();
      if (prepared.Matches(a) != gs::IPInList(a, b, false)) abort();
      gs::ListsIntersect(a, b, true, mode & 4);
      in_addr v4{};
      // Self-matching is demanded only of text that inet_pton reads as IPv4, as other bytes need
      // not form a pattern.
      if (inet_pton(AF_INET, a.c_str(), &v4) == 1 && !gs::MatchIPPattern(a, a)) abort();
      break;
    }
    case 1: {
      std::string address = a, reply;
      // The result must be true exactly when reply stays empty.
      if (gs::CheckAddressSyntax(address, reply, mode & 4) != reply.empty()) abort();
      std::string mailbox, domain;
      gs::SplitMailboxDomain(a, mailbox, domain, true);
      std::string text = input;
      gs::StripReplyContinuationLines(text);
      break;
    }
    case 2:
      gs::EvaluateExpressionText(input);
      break;
    default: {
      std::string image = input;
      // Pads or cuts to the record plus eight bytes, so the memcpy below stays in bounds even for
      // empty input.
      image.resize(gs::kScheduleSize + 8, '\0');
      double last = 0;
      // Any bit pattern can arrive here, NaN and infinities included.
      std::memcpy(&last, image.data() + gs::kScheduleSize, sizeof last);
      // A fixed time instead of the clock lets a saved input replay identically.
      gs::IsScheduleDueAt(last, image, 46000.5);
      break;
    }
  }
  return 0;
}
