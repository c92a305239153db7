// A list job's journal line from outside texts (the envelope sender, the
// member source, the message id, the list's To header): every value comes
// back whole from its key, no value adds a key or a line, and a database
// source never carries its password field. The prepared To list keeps one
// entry a line, each begun by a blank.
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/HeaderText.h"
#include "db/AccountRecords.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/MailingListUnit.h"

namespace {

std::vector<std::string> Parts(const std::string& input, size_t count) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i + 1 < count; ++i) {
    const size_t end = input.find('\x01', start);
    if (end == std::string::npos) break;
    parts.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  parts.push_back(input.substr(std::min(start, input.size())));
  parts.resize(count);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> p = Parts(input, 5);
  gs::TUserSetting list;
  list.Set(gs::TUserSetting::Alias, "news;" + p[4].substr(0, 40));
  list.Set(gs::ListFields::SendAllLists, gs::alODBC);
  gs::TListJournal j;
  j.MailFile = "/var/q/_mailinglists/1.tmp";
  j.From = p[0];
  j.Source = gs::JournalSourceText(list, p[1]);
  j.Domain = "example.org";
  j.RecurseCount = 65535;
  j.UserEmail = p[4];
  j.MsgID = p[2];
  j.DedupeData = p[1];
  const std::string line = gs::ListJournalLine(j);
  FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  // key=value pairs: exactly the journal's keys, in order, values whole.
  const char* const keys[] = {"mailfile", "from", "fs", "domainstr", "recursecount", "useremail",
                              "isspam", "msgid", "dedupedata", "islocalip", "processed"};
  const std::string values[] = {j.MailFile, j.From, j.Source, j.Domain, "65535", j.UserEmail, "0",
                                j.MsgID, j.DedupeData, "0", ""};
  size_t at = 0;
  for (size_t k = 0; k < 11; ++k) {
    const std::string key = std::string(keys[k]) + "=";
    FUZZ_CHECK(line.compare(at, key.size(), key) == 0);
    at += key.size();
    const size_t end = line.find('&', at);
    FUZZ_CHECK((end == std::string::npos) == (k == 10));
    const std::string value = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    FUZZ_CHECK(gs::URLDecode(value, true) == values[k]);
    at = end == std::string::npos ? line.size() : end + 1;
  }
  // The third "," field of the first ";" part is the password: gone.
  const std::string first = j.Source.substr(0, j.Source.find(';'));
  size_t comma = first.find(',');
  if (comma != std::string::npos) comma = first.find(',', comma + 1);
  if (comma != std::string::npos) FUZZ_CHECK(first.size() > comma + 1 ? first[comma + 1] == ',' : true);

  const std::string to = gs::PreparedToList(p[3], list, "example.org");
  size_t start = 0;
  while (start < to.size()) {
    const size_t end = to.find("\r\n", start);
    FUZZ_CHECK(end != std::string::npos);
    FUZZ_CHECK(to[start] == ' ');
    const std::string entry = to.substr(start, end - start);
    FUZZ_CHECK(entry.find_first_of("\r\n") == std::string::npos);
    start = end + 2;
  }
  return 0;
}
