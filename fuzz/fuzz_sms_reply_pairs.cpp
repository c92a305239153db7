// Reply pair files as they may lie in the queue folder (arbitrary bytes):
// reading never crashes, what is written back is one CR LF ended line of
// four fields a pair and reads back as the same pairs, and a lookup over
// the file as the pair file of a number leaves a file that reads the same
// way (or none).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "im/SMSReplyPairs.h"
#include "im/SMSService.h"
#include "im/SMSSettings.h"

namespace {

constexpr gs::TDateTime kNow = 46000.5;
gs::TDateTime FixedNow() { return kNow; }

std::string gReplyFolder;

void CheckWritten(const std::string& text) {
  const gs::TPairRecords pairs = gs::ParsePairRecords(text, kNow, 86400);
  size_t lines = 0;
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = text.substr(at, end - at);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    size_t fields = 1;
    for (char c : line) fields += c == ';';
    FUZZ_CHECK(fields == 4);
    ++lines;
  }
  FUZZ_CHECK(lines == pairs.size());
  FUZZ_CHECK(text.empty() || text.ends_with("\r\n"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig("UTC");
  gs::MailServer().Set(gs::TMailServer::SMSSenderReplyExpiration, 86400);
  gs::PublishSMSSettings(gs::MailServer());
  gs::SetSMSClock(FixedNow);
  gs::TSMSService* service = gs::StartSMSService();
  FUZZ_CHECK(service != nullptr);
  service->QueueFolder = gs::fuzz::ScratchFolder() + "queue/";
  gReplyFolder = service->QueueFolder + gs::kSMSReplyFolder;
  std::filesystem::create_directories(gReplyFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const gs::TPairRecords pairs = gs::ParsePairRecords(text, kNow, 86400);
  const std::string written = gs::PairRecordsText(pairs);
  CheckWritten(written);
  FUZZ_CHECK(gs::PairRecordsText(gs::ParsePairRecords(written, kNow, 86400)) == written);

  const std::string file = gs::ReplyPairFileName(gReplyFolder, "gsm", "+420777");
  FUZZ_CHECK(!file.empty());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  std::string number = "+420777", name;
  bool collision = false;
  const std::string sender = gs::ResolveReplyPair("gsm", number, name, std::string(), collision);
  FUZZ_CHECK(sender.empty() || !collision);
  if (std::filesystem::exists(file)) CheckWritten(gs::fuzz::FileText(file));
  std::filesystem::remove(file);
  return 0;
}
