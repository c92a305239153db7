// Digest files from outside: a message appended to the day's digest adds
// one ".lst" line for it and a ".tmp" entry numbered by the ".lst" lines,
// whatever the files held before and whatever the message's headers are.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "db/AccountRecords.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/MailFlowSettings.h"
#include "mailflow/MailingListUnit.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitListMembers.h"

namespace {

std::string gStem, gMessage;

void Write(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string Read(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

gs::TDateTime FixedNow() { return 42397.5; }  // 2016-01-28, noon

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits("UTC");
  gs::MailServer().Set(gs::TMailServer::MailPath, gs::fuzz::ScratchFolder());
  gs::PublishMailServerSettings();
  gs::SetMailFlowClock(FixedNow);
  gStem = gs::fuzz::ScratchFolder() + "example.org/news/20160128";
  gMessage = gs::fuzz::ScratchFolder() + "message.eml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The old ".lst" file before the first NUL, the message after it.
  const size_t cut = input.find('\0');
  if (cut == std::string::npos) return 0;
  gs::ForceDirectory(gs::fuzz::ScratchFolder() + "example.org/news/", true);
  const std::string oldList = input.substr(0, cut);
  Write(gStem + ".lst", oldList);
  gs::DeleteFileUtf8(gStem + ".tmp", true);
  Write(gMessage, input.substr(cut + 1));
  gs::TUserSetting list;
  list.Set(gs::TUserSetting::Alias, "news");
  gs::TSMTPConnection c;
  c.FileName = gMessage;
  FUZZ_CHECK(gs::AddToDigest(c, list, "example.org"));
  const std::string newList = Read(gStem + ".lst");
  FUZZ_CHECK(newList.compare(0, oldList.size(), oldList) == 0);
  const std::string added = newList.substr(oldList.size());
  FUZZ_CHECK(added.size() >= 2 && added.compare(added.size() - 2, 2, "\r\n") == 0);
  FUZZ_CHECK(added.find('\n') == added.size() - 1);
  const std::string number = "#" + std::to_string(gs::SplitFileLines(newList).size()) + "\r\nSubject: ";
  FUZZ_CHECK(Read(gStem + ".tmp").compare(0, number.size(), number) == 0);
  return 0;
}
