// The embedded IMAP client's inputs from outside bytes: folder names, item
// id lists, flag words and keyword texts. The first byte picks the call, the
// rest is split at LF into names or ids, flag words are read four bytes at a
// time. A folder is only ever made inside the account's own mailbox (found
// again by its id), a flag change never touches bits outside its mask, and
// an add hands back one id per file.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitCore.h"
#include "db/AccountRecords.h"
#include "fuzz/FuzzHarness.h"
#include "imap/IMAPEmbeddedClient.h"
#include "imap/IMAPStoreSettings.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

GS_FUZZ_START_UNITS()

namespace {

constexpr size_t kMaxInput = 512;

const std::string& Root() { return gs::fuzz::ScratchFolder(); }
std::string Mailbox() { return Root() + "mail/example.org/alice/"; }
// A neighbour's mailbox, which nothing the client does may touch.
std::string Neighbour() { return Root() + "mail/example.org/bob/"; }

gs::TIMAPEmbeddedClient& Client() {
  static gs::TIMAPEmbeddedClient* const client = [] {
    using namespace gs;
    ForceDirectory(Root() + "config/", true);
    ForceDirectory(Mailbox() + "F/", true);
    ForceDirectory(Neighbour(), true);
    MailServer().Set(TMailServer::MailPath, Root() + "mail/");
    MailServer().Set(TMailServer::PathStyle, 1);
    MailServer().Set(TMailServer::AccountStorage, 0);
    PublishMailServerSettings();
    SetConfigPath(Root() + "config/");
    TIMAPStoreSettings store;
    store.LoadRetryWaitMs = 0;
    store.SaveRetryStepMs = 0;
    store.StampRetryStepMs = 0;
    PublishIMAPStoreSettings(MailServer(), store);
    AddDomain("example.org", 1);
    TUserSetting user;
    user.Set(TUserSetting::Attribute, aaUser);
    user.Set(TUserSetting::Alias, "alice");
    user.Set(UserFields::MailBoxPath, "example.org/alice/");
    FUZZ_CHECK(WriteAccountRecord("example.org", user, -1) >= 0);
    FUZZ_CHECK(GetAccountSetting("alice@example.org", user));
    return new TIMAPEmbeddedClient(user, 0);
  }();
  return *client;
}

uint32_t Word(const std::string& Bytes, size_t At) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && At + i < Bytes.size(); ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(Bytes[At + i])) << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0 || size > kMaxInput) return 0;
  TIMAPEmbeddedClient& client = Client();
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> lines = SplitText(rest, '\n');
  switch (data[0] % 4) {
    case 0: {
      const std::string id = client.CreateFolder(rest);
      if (!id.empty()) FUZZ_CHECK(!client.GetFolderById(id).empty());
      FUZZ_CHECK(std::filesystem::is_empty(Neighbour()));
      break;
    }
    case 1: {
      client.GetFolderID(rest);
      client.SetMetaData(rest, lines.empty() ? std::string() : lines.front(), rest);
      FUZZ_CHECK(std::filesystem::is_empty(Neighbour()));
      break;
    }
    case 2: {
      // Ids from the lines, the words from the bytes after a NUL.
      const size_t nul = rest.find('\0');
      const std::vector<std::string> ids = SplitText(rest.substr(0, nul), '\n');
      std::vector<uint32_t> words;
      const std::string tail = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
      for (size_t at = 4; at < tail.size(); at += 4) words.push_back(Word(tail, at));
      const uint32_t mask = Word(tail, 0);
      std::vector<uint32_t> before;
      if (auto items = client.GetFolderContent("F"))
        for (TMessageStoreItem* item : *items) before.push_back(item->Flags());
      client.SetItemsFlags("F", ids, words, static_cast<TFlagMode>(data[0] / 4 % 3), mask);
      auto items = client.GetFolderContent("F");
      FUZZ_CHECK(items && items->size() == before.size());
      // "\Recent" is the store's to drop on a save.
      const uint32_t kept = ~mask & ~1u;
      for (size_t i = 0; i < before.size(); ++i) FUZZ_CHECK(((*items)[i]->Flags() & kept) == (before[i] & kept));
      break;
    }
    default: {
      // One file per line, each line its keyword text; flags from the line.
      std::vector<std::string> files, keywords;
      std::vector<uint32_t> flags;
      for (size_t i = 0; i < lines.size() && i < 3; ++i) {
        files.push_back(Root() + "in" + std::to_string(i) + ".imap");
        std::ofstream(files.back(), std::ios::binary) << "Subject: x\r\n\r\n";
        keywords.push_back(lines[i]);
        flags.push_back(Word(lines[i], 0));
      }
      std::vector<std::string> ids;
      if (client.AddItems("F", files, flags, keywords, &ids)) FUZZ_CHECK(ids.size() == files.size());
      // Keep the folder small: what was added goes again.
      std::vector<std::string> all;
      if (auto items = client.GetFolderContent("F"))
        for (TMessageStoreItem* item : *items) all.push_back(item->Name());
      client.SetItemsFlags("F", all, std::vector<uint32_t>(all.size(), 0x20), fmAdd, 0x20);
      client.Expunge("F");
      break;
    }
  }
  return 0;
}
