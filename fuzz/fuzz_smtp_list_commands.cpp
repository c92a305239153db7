// List server command lines of arbitrary bytes: the reader gives an
// upper-case command without blanks, a bounded password and trimmed
// arguments; carrying the lines out (for a sender who did not log in, with
// owner-only lines refused) ends without a fault and changes no member
// file of a list that is not served.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FuzzCheck.h"
#include "db/AccountRecords.h"
#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnit.h"
#include "smtp/SMTPUnitListCommands.h"

namespace {

std::string gDir;
constexpr char kMembers[] = "ann@example.org;1\r\n";

bool Trimmed(const std::string& s) {
  return s.empty() || (static_cast<unsigned char>(s.front()) > 32 && static_cast<unsigned char>(s.back()) > 32);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gDir = gs::fuzz::ScratchFolder();
  gs::SetConfigPath(gDir);
  std::ofstream(gDir + "members.txt", std::ios::binary) << kMembers;
  std::ofstream(gDir + "served.txt", std::ios::binary) << "news@example.org\r\n";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  gs::TSMTPConnection c;
  c.From = "<ann@example.org>";
  gs::TListServerRequest r;
  r.Connection = &c;
  r.ListServer.Set(gs::TUserSetting::Attribute, gs::aaListServer);
  r.ListServer.Set(gs::ListFields::MailingListFile, "served.txt");
  r.ListServer.Set(gs::ListFields::JoinR, true);
  r.ListServer.Set(gs::ListFields::LeaveR, true);
  r.ListServer.Set(gs::ListFields::MaxList, true);
  const bool moderated = size % 2 != 0;
  r.ListServer.Set(gs::ListFields::Moderated, moderated);
  r.Address = "lists@example.org";
  size_t start = 0;
  for (int lines = 0; lines < 8 && start <= text.size(); ++lines) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const gs::TListCommandLine l = gs::ParseListCommandLine(line, moderated);
    FUZZ_CHECK(l.Command.find(' ') == std::string::npos);
    for (const char ch : l.Command) FUZZ_CHECK(ch < 'a' || ch > 'z');
    FUZZ_CHECK(l.Password.size() <= 127);
    FUZZ_CHECK(!l.Rest.empty() || l.Arguments.empty());
    for (const std::string& argument : l.Arguments) FUZZ_CHECK(Trimmed(argument));

    r.Sender = r.Member = "ann@example.org";
    r.Notify = "<ann@example.org>";
    r.IsOwner = false;
    r.Line = line;
    gs::ProcessListServerCommand(r, false);
  }
  std::ifstream in(gDir + "members.txt", std::ios::binary);
  const std::string members((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  FUZZ_CHECK(members == kMembers);
  return 0;
}
