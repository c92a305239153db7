// Message stanzas from any peer, logged to the server's IM log and to a local
// account's history: the input is the sender, the recipient and the stanza,
// cut at "\n--\n" (the first byte may send from or to peter, the local
// account, so that his history is written too). Whatever the stanza's body, subject
// and addresses hold, each logged message is one entry: its first line
// starts with the time stamp, every further line is indented, and the entry
// ends with CR LF. A body without markup or entities comes back whole once
// the indentation is taken out.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitTrim.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "fuzz/FuzzIMAccount.h"
#include "im/IMSettings.h"
#include "im/IMUnit.h"
#include "im/IMUnitFiles.h"

namespace {

std::string gIMFolder;

// Checks every file below folder as a log of one entry and removes it.
void CheckAndClearLogs(const std::string& folder) {
  std::error_code ignored;
  if (!std::filesystem::exists(folder, ignored)) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = gs::fuzz::FileText(entry.path().string());
    FUZZ_CHECK(text.size() > 2 && text[0] == '[' && text.compare(text.size() - 2, 2, "\r\n") == 0);
    // One message was logged: every line after the first continues it.
    for (size_t at = text.find('\n'); at + 1 < text.size(); at = text.find('\n', at + 1))
      FUZZ_CHECK(text[at + 1] == ' ');
  }
  std::filesystem::remove_all(folder, ignored);
}

// The body with the blank after each line feed taken out.
std::string Unindented(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\n') {
      FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == ' ');
      ++i;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig("UTC");
  gIMFolder = gs::fuzz::MakeIMScratchAccount();
  gs::MailServer().Set(gs::TMailServer::IMLogMessages, true);
  gs::MailServer().Set(gs::TMailServer::IMHistoryArchive, true);
  gs::PublishIMSettings(gs::MailServer());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0) return 0;
  const std::vector<std::string> parts =
      fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 3);
  std::string from = parts[0];
  std::string to = parts.size() > 1 ? parts[1] : std::string();
  const std::string stanza = parts.size() > 2 ? parts[2] : parts[0];
  if (data[0] & 1) from = "peter@example.org/home";
  else if (data[0] & 2) to = "peter@example.org";

  const std::string body = MessageBodyText(stanza);
  if (stanza.find_first_of("<&") == std::string::npos) FUZZ_CHECK(Unindented(body) == stanza);

  // A message to oneself goes into the one history twice.
  if (LowerCaseAscii(BareJID(from)) == LowerCaseAscii(BareJID(to))) return 0;
  LogMessageStanza(from, to, stanza);
  CheckAndClearLogs(fuzz::ScratchFolder() + kIMLogFolder);
  CheckAndClearLogs(gIMFolder + kIMHistoryFolder);
  return 0;
}
