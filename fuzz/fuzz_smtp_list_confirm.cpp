// ".confirm.dat" files from outside: a search never invents a line, removes
// at most the lines it matched or found expired, and a token it returned
// matched as a whole word of the text; a request added afterwards is found.
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>

#include "Components/Lib/UtilsUnit.h"
#include "db/AccountRecords.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnit.h"

namespace {

std::string gFolder;

std::multiset<std::string> Lines(const std::string& text) {
  std::multiset<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.insert(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gFolder = gs::fuzz::ScratchFolder();
  // The list file is named inside the configuration folder.
  gs::SetConfigPath(gFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  gs::TUserSetting server;
  server.Set(gs::ListFields::MailingListFile, std::string("lists.txt"));
  const std::string file = gFolder + "lists.txt.confirm.dat";
  // The text of the reply: the first line; the rest the file.
  const size_t cut = input.find('\n');
  const std::string text = input.substr(0, std::min(cut, size_t{200}));
  const std::string content = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  const std::multiset<std::string> before = Lines(content);
  std::string member = "ann@example.org", list, command;
  const bool matched = gs::CheckListConfirmation(server, member, text, list, command, size % 2 == 0);
  const std::multiset<std::string> after = Lines(gs::LoadFileToString(file, false, true, false));
  for (const std::string& line : after) FUZZ_CHECK(after.count(line) <= before.count(line));
  FUZZ_CHECK(after.size() <= before.size());
  if (matched) FUZZ_CHECK(after.size() < before.size());
  if (!matched && after.size() == before.size()) FUZZ_CHECK(after == before);
  // A fresh request is found by its token, whatever the file held.
  const std::string token = gs::NewListConfirmationToken();
  gs::AddListConfirmation(server, "bob@example.org", "news@example.org", token, text);
  member.clear();
  FUZZ_CHECK(gs::CheckListConfirmation(server, member, "Re: " + token, list, command, true));
  FUZZ_CHECK(member == "bob@example.org" && command == text);
  return 0;
}
