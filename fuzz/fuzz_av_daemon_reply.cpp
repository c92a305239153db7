// The AVG daemon's replies as they arrive, cut at any byte: the first input
// byte chooses the cut, the rest is what the daemon sent. The reader keeps
// to its bound and the greeting's database line gives short strings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "security/AV_AVG.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = reply.empty() ? 0 : data[0] % (reply.size() + 1);
  gs::TAVGReplyReader reader(true);
  reader.Feed(std::string_view(reply).substr(0, cut));
  reader.Feed(std::string_view(reply).substr(cut));
  FUZZ_CHECK(reader.Raw().size() <= gs::kAVGReplyMax);
  FUZZ_CHECK(reader.Text().size() <= reader.Raw().size());
  FUZZ_CHECK(reader.Status() >= -99 && reader.Status() <= 999);
  if (reader.Complete() && reader.Status() != 0) FUZZ_CHECK(reader.Text().find('\n') == reader.Text().size() - 1);
  FUZZ_CHECK(!gs::AVGVirusName(reader.Text()).empty());
  gs::TAVDBInfo info;
  gs::AVGDBInfoFromGreeting(reader.Raw(), info);
  FUZZ_CHECK(info.Date.size() <= gs::kAVDBDateMax && info.Version.size() <= gs::kAVDBVersionMax);
  return 0;
}
