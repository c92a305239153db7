// Any folder name a client may send, resolved for a user whose server has
// another user's folders shared with him, two group shares (one below a
// folder of the group), the spam folder and the archive: a name either
// fails or lands in a folder below its owner's mailbox root (or the
// archive's), and no folder appears beside the mailboxes.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "imap/IMAPACL.h"
#include "imap/IMAPFolderSettings.h"
#include "imap/MailboxResolution.h"
#include "imap/SharedMailboxes.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

namespace {

using namespace gs;

// Filled once by the initializer and only read by the runs after it; both paths end in "/", so
// relative names are appended directly.
std::string gMail, gArchive;
TIMAPConnection gBob;

// The parent folders come first because an ofstream does not create them; an existing file is
// replaced.
void Put(const std::string& path, const std::string& text) {
  ForceDirectory(ParentDirectory(path), true);
  std::ofstream(path, std::ios::binary) << text;
}

// Counts direct children only, without descending. With the error code a folder that cannot be
// opened gives the end iterator, so the count is 0 instead of an exception.
size_t Entries(const std::string& folder) {
  size_t n = 0;
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator(folder, ignored); it != std::filesystem::directory_iterator();
       it.increment(ignored))
    ++n;
  return n;
}

// Only a user gets a mailbox path and the spam folder setting; a group record carries just its
// kind and alias.
TUserSetting Account(TAliasAttribute kind, const char* alias) {
  TUserSetting a;
  a.Set(TUserSetting::Attribute, kind);
  a.Set(TUserSetting::Alias, alias);
  if (kind == aaUser) {
    a.Set(UserFields::MailBoxPath, std::string("example.org/") + alias + "/");
    a.Set(UserFields::SpamFolder, sfmFolder);
  }
  return a;
}

// Baselines taken at the end of the setup, against which each run compares its own counts.
size_t gMailEntries = 0, gDomainEntries = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartUnitsWithScratchConfig();
  const std::string dir = fuzz::ScratchFolder();
  gMail = dir + "mail/";
  gArchive = dir + "archive/";
  MailServer().Set(TMailServer::MailPath, gMail);
  MailServer().Set(TMailServer::AccountStorage, 0);
  MailServer().Set(TMailServer::ArchiveEnabled, true);
  PublishMailServerSettings();
  SetArchivePath(gArchive);
  TIMAPFolderSettings settings;
  settings.Antispam = settings.SpamFolders = true;
  settings.SpamFolderName = "Junk";
  settings.ArchiveIMAPAccess = true;
  PublishIMAPFolderSettings(MailServer(), settings);

  AddDomain("example.org", 1);
  TDomainConfig config;
  config.Set(TDomainConfig::GW, true);
  Put(DomainConfigFileName("example.org"), DomainConfigFileImage(config));
  for (const char* alias : {"alice", "bob"}) FUZZ_CHECK(WriteAccountRecord("example.org", Account(aaUser, alias), -1) >= 0);
  FUZZ_CHECK(WriteAccountRecord("example.org", Account(aaGroup, "team"), -1) >= 0);
  // These folders are the targets names can resolve to; they must exist before the baselines are
  // counted.
  for (const char* folder : {"alice/Shared/Sub", "alice/~spam", "alice/Wrap/Inner", "bob/inbox/Work", "bob/~spam",
                             "team/Projects/Plans", "team/inbox"})
    FUZZ_CHECK(ForceDirectory(gMail + "example.org/" + folder, true));
  FUZZ_CHECK(ForceDirectory(gArchive + "example.org/bob/2024", true));
  Put(gMail + "example.org/alice/Wrap/wrapper.dat", "");
  Put(gMail + "example.org/alice/acl.dat", "anyone,*=lrswi\r\nbob@example.org,Shared=lrsi\r\n");
  // One line shares the group's root as "Team", the other its "Projects" folder under the nested
  // name "Team\Projects". The file has to be written before the load below.
  Put(dir + kSharedMailboxesFile, "team@example.org/.;Team;;1\r\nteam@example.org/Projects;Team\\Projects;;0\r\n");
  LoadSharedMailboxes();
  FUZZ_CHECK(GetAccountSetting("bob@example.org", gBob.User));
  gBob.Email = "bob@example.org";
  // Counted last, since a folder made by the setup after this point would fail the first run.
  gMailEntries = Entries(gMail);
  gDomainEntries = Entries(gMail + "example.org");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  const std::string name(reinterpret_cast<const char*>(data), size);
  TMailboxInfo info;
  // A refused name is a valid outcome, so the path and rights checks apply only to a resolved one.
  if (GetMailboxInfo(gBob, name, info)) {
    const TSpecificMailboxInfo& s = info.Specific;
    FUZZ_CHECK(PathIsBelow(s.BaseMailboxPath, s.FullMailboxPath, false));
    FUZZ_CHECK(PathIsBelow(s.BaseMailboxPath, s.FullFolderPath, false));
    FUZZ_CHECK(PathIsBelow(gMail + "example.org", s.BaseMailboxPath, true) ||
               PathIsBelow(gArchive + "example.org", s.BaseMailboxPath, true));
    std::string rights;
    FUZZ_CHECK(GetMailboxRights(info, rights, gBob.Email, "example.org", true));
    // An empty rights text passes too, as nothing in it lies outside the set.
    FUZZ_CHECK(rights.find_first_not_of("lrswipktexacd8") == std::string::npos);
  }
  // Runs for refused names as well, and its result is ignored: it has to return and leave the
  // counts below unchanged.
  std::string rest;
  (void)ResolveNearestFolder(gBob, name, info, rest);
  // A name that made "mail/x" would raise the first count by one, and "mail/example.org/carol" the
  // second.
  FUZZ_CHECK(Entries(gMail) == gMailEntries);
  FUZZ_CHECK(Entries(gMail + "example.org") == gDomainEntries);
  return 0;
}
