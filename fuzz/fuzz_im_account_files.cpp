// An account's IM files and the server's host table of any bytes, as a
// damaged disk or a hand edit may leave them; the first input byte picks
// the file. "roster.dat" reads without a fault and what is read is written
// and read back the same; "privacy.dat" is answered for a query taken from
// the input (after a "\n--\n" mark); "imhosts.dat" and "last.dat" give a
// target or a handle or nothing; a stanza appended to "pending.dat" stays
// one line, one element, whatever it holds.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitCore.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "fuzz/FuzzIMAccount.h"
#include "im/IMUnit.h"
#include "im/IMUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

namespace {

using namespace gs;

constexpr const char* kAddress = "peter@example.org";
std::string gFolder;

void Put(const std::string& name, const std::string& data) {
  std::filesystem::remove_all(name);
  std::ofstream(name, std::ios::binary | std::ios::trunc) << data;
}

void RosterFile(const std::string& data) {
  Put(gFolder + kRosterFile, data);
  TRoster roster;
  bool error = true;
  LoadRoster(gFolder, roster, "", "", false, false, &error);
  FUZZ_CHECK(!error);
  for (const TRosterItem& item : roster) {
    FUZZ_CHECK(!item.JID.empty() && item.JID.find('/') == std::string::npos);
    FUZZ_CHECK(!((item.SubscriptionValue & kSubscriptionBoth) == kSubscriptionBoth && item.Ask == "subscribe"));
    FUZZ_CHECK(item.SubscriptionValue != 0 || !item.Ask.empty());
  }
  FUZZ_CHECK(SaveRoster(gFolder, roster));
  TRoster back;
  LoadRoster(gFolder, back, "", "", false, false, &error);
  FUZZ_CHECK(!error && back.size() == roster.size());
  for (size_t i = 0; i < roster.size(); ++i) {
    FUZZ_CHECK(back[i].JID == roster[i].JID && back[i].Name == roster[i].Name);
    FUZZ_CHECK(back[i].Groups == roster[i].Groups && back[i].XTags == roster[i].XTags);
    FUZZ_CHECK(back[i].SubscriptionValue == roster[i].SubscriptionValue);
  }
}

void PrivacyFile(const std::string& data) {
  const std::vector<std::string> parts = gs::fuzz::CutAtMarks(data, 2);
  Put(gFolder + kPrivacyFile, parts[0]);
  const std::string query = parts.size() > 1 ? parts[1] : std::string();
  TPrivacy privacy;
  TXMLObject reply;
  const uint32_t result = LoadPrivacyLists(gFolder, privacy, &reply, query, true, true);
  FUZZ_CHECK(result <= (kPrivacyListNotFound | kPrivacyManyLists | kPrivacyActiveNotLoaded));
  FUZZ_CHECK(privacy.Active == privacy.Default);
  for (const TPrivacyItem& item : privacy.List) FUZZ_CHECK(item.Value.size() <= 255 && item.Source[psAlways]);
  (void)reply.XML(false, false, 0);
}

void HostsFile(const std::string& data) {
  Put(gs::fuzz::ScratchFolder() + kIMHostsFile, data);
  for (const char* domain : {"example.com", "jabber.org", "[group]", ""}) {
    std::string target;
    bool ssl = false;
    if (LookupIMHost(domain, target, ssl)) FUZZ_CHECK(target.find('\n') == std::string::npos);
  }
}

void LastFile(const std::string& data) {
  Put(gFolder + kLastFile, data);
  TUserSetting account;
  int32_t handle = -1;
  std::string text;
  FUZZ_CHECK(ReadLastDat(kAddress, account, handle, &text));
  FUZZ_CHECK(text == data);
}

void PendingFile(const std::string& data) {
  const std::vector<std::string> parts = gs::fuzz::CutAtMarks(data, 2);
  const std::string jid = parts.size() > 1 ? parts[0] : std::string(kAddress);
  const std::string& stanza = parts.back();
  const std::string file = gFolder + kPendingFile;
  std::filesystem::remove(file);
  AppendPendingData(gFolder, jid, stanza, false, true);
  const std::string text = gs::fuzz::FileText(file);
  const std::string head = kPendingFileHead;
  FUZZ_CHECK(text.compare(0, head.size(), head) == 0);
  const std::string record = text.substr(head.size());
  // One line: the record's own line end is its only one.
  FUZZ_CHECK(record.size() >= 2 && record.find('\n') == record.size() - 1 && record[record.size() - 2] == '\r');
  TXMLObject parsed;
  FUZZ_CHECK(parsed.ParseXML(record.substr(0, record.size() - 2)));
  FUZZ_CHECK(parsed.Children().size() == 1);
  const TXMLObject* element = parsed.Children()[0];
  FUZZ_CHECK(element->XMLTagView() == "data");
  FUZZ_CHECK(element->Attribute("sendto") == "single");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig();
  gFolder = gs::fuzz::MakeIMScratchAccount();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: RosterFile(input); break;
    case 1: PrivacyFile(input); break;
    case 2: HostsFile(input); break;
    case 3: LastFile(input); break;
    default: PendingFile(input); break;
  }
  return 0;
}
