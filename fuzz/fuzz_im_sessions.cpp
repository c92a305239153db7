// What reaches a user's IM sessions from outside, of any bytes; the first
// input byte picks the road:
//   - privacy: a sender, then (after "\n--\n") a privacy list, screened for
//     the account's owner: the owner is never blocked, and one answer holds;
//   - message: sender, subject and body of a mail made into the message
//     element: it parses as one element whose body and subject read back as
//     the cleaned text, with no raw control character left;
//   - roster: one item a line ("jid;name;groups;ask;subscription;type;remove")
//     applied to the account's roster: it stays readable and the push the
//     session receives parses with one child per item.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitCore.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "fuzz/FuzzIMAccount.h"
#include "im/IMForwardEntries.h"
#include "im/IMService.h"
#include "im/IMUnitFiles.h"
#include "im/IMUnitRoster.h"
#include "im/IMUnitSessions.h"
#include "runtime/CommandUnitFiles.h"

namespace {

using namespace gs;

constexpr const char* kOwner = "peter@example.org";
constexpr const char* kSeedRoster = "anna%40example.org;Anna;Friends;;3;;\r\nzed%40remote.net;Zed;;;2;;\r\n";
constexpr std::time_t kNoon = 1765800000;
std::string gFolder;
TIMSessionPtr gSession;

void Privacy(const std::string& data, uint8_t kind) {
  const std::vector<std::string> parts = gs::fuzz::CutAtMarks(data, 2);
  const std::string& sender = parts[0];
  TPrivacy privacy;
  ParsePrivacyList(privacy, parts.size() > 1 ? parts[1] : std::string());
  const auto source = static_cast<TPrivacySource>(kind % 4);
  const bool blocked = IsBlockedByPrivacy(source, sender, std::string(), kOwner, &privacy);
  FUZZ_CHECK(blocked == IsBlockedByPrivacy(source, std::string(), sender, kOwner, &privacy));
  if (privacy.List.empty()) FUZZ_CHECK(!blocked);
  const std::string owner = std::string("PETER@example.org/") + sender;
  FUZZ_CHECK(!IsBlockedByPrivacy(source, owner, std::string(), kOwner, &privacy));
}

void Message(const std::string& data, bool delayed) {
  const std::vector<std::string> parts = gs::fuzz::CutAtMarks(data, 3);
  const std::string& from = parts[0];
  const std::string subject = parts.size() > 1 ? parts[1] : std::string();
  const std::string body = parts.size() > 2 ? parts[2] : std::string();
  const std::string xml = IMMessageXML(from, kOwner, subject, body, "chat", "", "", {}, delayed, kNoon);
  FUZZ_CHECK(!xml.empty());
  for (unsigned char c : xml) FUZZ_CHECK(c >= 0x20);
  FUZZ_CHECK(SanitizedUTF8(xml, ' ') == xml);
  TXMLObject root;
  FUZZ_CHECK(root.ParseXML(xml));
  FUZZ_CHECK(root.Children().size() == 1);
  const TXMLObject* message = root.Children()[0];
  FUZZ_CHECK(message->XMLTagView() == "message");
  // The reader drops the white space around a text.
  const auto readsBack = [message](const char* tag, const std::string& text) {
    const auto inner = [](const std::string& t) {
      const size_t first = t.find_first_not_of(" \t\r\n");
      return first == std::string::npos ? std::string() : t.substr(first, t.find_last_not_of(" \t\r\n") - first + 1);
    };
    return inner(XMLChildValue(message, tag, xetXML, "", false)) == inner(IMXMLText(text));
  };
  FUZZ_CHECK(readsBack("body", body));
  if (!subject.empty()) FUZZ_CHECK(readsBack("subject", subject));
}

void Roster(const std::string& data, uint8_t flags) {
  std::filesystem::remove_all(gFolder + kRosterFile);
  std::ofstream(gFolder + kRosterFile, std::ios::binary) << kSeedRoster;
  TRoster items;
  for (const std::string& line : SplitText(data, '\n')) {
    const std::vector<std::string> fields = SplitText(line, ';');
    if (fields.empty()) continue;
    TRosterItem item;
    item.JID = BareJID(fields[0]);
    if (item.JID.empty()) continue;
    if (fields.size() > 1) item.Name = fields[1];
    if (fields.size() > 2) item.Groups = fields[2];
    if (fields.size() > 3) item.Ask = fields[3];
    if (fields.size() > 4) item.SubscriptionValue = AnsiToInt(fields[4]) & kSubscriptionBoth;
    if (fields.size() > 5) item.FType = fields[5];
    item.Remove = fields.size() > 6 && !fields[6].empty();
    items.push_back(std::move(item));
  }
  gSession->Data.PendingXML.clear();
  FUZZ_CHECK(UpdateRoster(kOwner, gFolder, items, flags & 1, "", flags & 2, flags & 4));
  TRoster after;
  bool error = true;
  LoadRoster(gFolder, after, "", "", false, false, &error);
  FUZZ_CHECK(!error);
  if (items.empty()) {
    FUZZ_CHECK(gSession->Data.PendingXML.empty());
    return;
  }
  TXMLObject root;
  FUZZ_CHECK(root.ParseXML(gSession->Data.PendingXML));
  FUZZ_CHECK(root.Children().size() == 1);
  const TXMLObject* query = root.Children()[0]->Child("query");
  FUZZ_CHECK(query && query->Children().size() == items.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig();
  gFolder = gs::fuzz::MakeIMScratchAccount();
  std::ofstream(gFolder + kRosterFile, std::ios::binary) << kSeedRoster;
  TIMService* service = StartIMService();
  FUZZ_CHECK(service != nullptr);
  // A roster change tells the contacts' servers; those stanzas stay in the
  // process, as no harness connects to the domains its inputs name.
  TIMForwardEntries entries = IMForwardEntries();
  entries.SendToRemoteServer = [](const std::string&, const std::string&, const std::string&, const TUserSetting*) {
    return true;
  };
  SetIMForwardEntries(entries);
  gSession = std::make_shared<TIMSessionObject>();
  gSession->Data.JID = std::string(kOwner) + "/desk";
  service->IMSessions[kOwner] = {gSession};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: Privacy(input, data[0] / 3); break;
    case 1: Message(input, data[0] & 8); break;
    default: Roster(input, data[0] / 3); break;
  }
  return 0;
}
