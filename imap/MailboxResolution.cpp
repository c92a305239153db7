/*
 * Turns a folder name as a client gives it into its owner, its kind of sharing and its directory
 * on disk. GetMailboxInfo is the main entry: a linked resolver may answer first, then
 * ResolveGeneralMailboxInfo decides whose folder is meant, trying the account's own folders, then
 * shares, then the archive. FillSpecificMailboxInfo turns that record into paths and checks that
 * the folder is there, creating an inbox or a share's root on the way. ResolveNearestFolder
 * repeats the whole run for parent names. The resolver pointer is the only state kept here.
 */
#include "imap/MailboxResolution.h"

#include <atomic>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitAccess.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheTree.h"
#include "imap/IMAPACL.h"
#include "imap/IMAPFolderSettings.h"
#include "imap/IMAPShared.h"
#include "imap/IMAPUnit.h"
#include "imap/SharedMailboxes.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

constexpr size_t kShortStringLength = 255;

void CutToShortString(std::string& s) {
  if (s.size() > kShortStringLength) s.resize(kShortStringLength);
}

bool SameText(const std::string& a, const std::string& b) { return LowerCaseAscii(a) == LowerCaseAscii(b); }

// The "inbox" prefix in lower case, levels split by backslashes.
std::string LowerInbox(const std::string& Folder, bool MapSpam) {
  std::string folder = Folder;
  NormalizeInboxName(folder, MapSpam, '\\', false);
  return folder;
}

// A directory below Base for a store-form folder: "/" between levels, runs
// of delimiters collapsed, one "/" at the end.
std::string DirectoryBelow(const std::string& Base, const std::string& Folder) {
  // Base "/mail/a/" and Folder "Work\Old" join to "/mail/a//Work/Old" and come out as
  // "/mail/a/Work/Old/". An empty Base would give a path from the root of the disk, so callers
  // test for it first.
  std::string joined = Base + "/" + Folder;
  ReplaceEachByte(joined, '\\', '/');
  std::string out;
  out.reserve(joined.size() + 1);
  for (char c : joined)
    if (!(c == '/' && !out.empty() && out.back() == '/')) out.push_back(c);
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

// Name equals Prefix or starts with it and a backslash (letter case
// ignored); Rest is what follows the backslash.
bool HasFolderPrefix(const std::string& Name, const std::string& Prefix, std::string& Rest) {
  // With the prefix "Sales", "sales\2020" matches and leaves "2020", while "Salesroom" fails at
  // the byte after the prefix. Rest is left untouched on False.
  if (Name.size() < Prefix.size() || !SameText(Name.substr(0, Prefix.size()), Prefix)) return false;
  if (Name.size() == Prefix.size()) {
    Rest.clear();
    return true;
  }
  if (Name[Prefix.size()] != '\\') return false;
  Rest = Name.substr(Prefix.size() + 1);
  return true;
}

bool IsInbox(const std::string& Folder) { return SameText(Folder, "inbox"); }

std::atomic<TGWMailboxResolver> gGWMailboxResolver{nullptr};

}  // namespace

void SetGWMailboxResolver(TGWMailboxResolver Resolver) { gGWMailboxResolver = Resolver; }

bool IsConfinedFolderName(const std::string& Name) {
  if (Name.empty()) return true;
  size_t start = 0;
  // The "<=" gives a name ending in a delimiter one more round: for "a\" start becomes 2, equal to
  // the size, and the empty last level is refused. For "a" it also becomes 2, past the size, and
  // the loop ends.
  while (start <= Name.size()) {
    size_t end = Name.find_first_of("\\/", start);
    if (end == std::string::npos) end = Name.size();
    const std::string level = Name.substr(start, end - start);
    if (level.empty() || level == "." || level == "..") return false;
    // Without the cast, bytes above 0x7F are negative where char is signed, and names holding them
    // would be refused as control characters.
    for (char c : level)
      if (static_cast<unsigned char>(c) < 0x20) return false;
    start = end + 1;
  }
  return true;
}

bool MayUseGroupware(const TUserSetting& Account) {
  if (IMAPFolderSettings().GroupwareOff) return false;
  if (Account.Get(TUserSetting::Attribute) != aaUser) return true;
  return CheckServiceAccess(&Account, std::string(), catGW, nullptr);
}

// Accepts two forms: the shared prefix with an owner, or the name of a group share with folders
// below it. On False General is left empty.
bool ResolveSharedFolder(const std::string& FolderName, MailboxInfo::TGeneralMailboxInfo& General) {
  using IMAPStoreRecords::TSharingType;
  General = MailboxInfo::TGeneralMailboxInfo();
  const std::string name = SlashesToBackslashes(FolderName);
  if (!IsConfinedFolderName(name)) return false;
  std::string owner, rest;
  if (SplitSharedFolderName(name, &owner, &rest)) {
    General.FImaginaryMailbox = kSharedFolderPrefix + owner;
    General.Folder = LowerInbox(rest, false);
    General.SharingType = TSharingType::UserSharing;
    General.OwnerEmail = UnicodeToAnsi(DecodeIMAPUTF7(owner));
    General.RawMailbox = General.FImaginaryMailbox + (General.Folder.empty() ? "" : "\\" + General.Folder);
    General.Mailbox = General.RawMailbox;
    const std::string& spamName = IMAPFolderSettings().SpamFolderName;
    // Only Folder, which leads to the disk, takes the spam directory's name; RawMailbox and
    // Mailbox are already set and keep the name the client used.
    if (!spamName.empty() && SameText(spamName, General.Folder)) {
      TUserSetting account;
      if (GetAccountSetting(General.OwnerEmail, account) && IsSpamFolderEnabled(account))
        General.Folder = kSpamFolderDir;
    }
  } else {
    MailboxInfo::TGeneralMailboxInfo entry;
    if (!FindSharedMailbox(name, entry)) return false;
    std::string folder;
    HasFolderPrefix(name, entry.FImaginaryMailbox, folder);
    General = entry;
    General.SharingType = TSharingType::PublicSharing;
    General.Folder = folder;
    General.RawMailbox = name;
    General.Mailbox = name;
    // A share of a whole mailbox contains its inbox and spam folder, so the name is normalised
    // twice: without the spam mapping for RawMailbox, then with it for Folder. A share of a single
    // folder keeps the client's spelling.
    if (General.FFolder == ".") {
      General.Folder = LowerInbox(General.Folder, false);
      General.RawMailbox = General.FImaginaryMailbox + (General.Folder.empty() ? "" : "\\" + General.Folder);
      General.Mailbox = General.RawMailbox;
      General.Folder = LowerInbox(General.Folder, true);
    }
  }
  CutToShortString(General.Folder);
  CutToShortString(General.RawMailbox);
  CutToShortString(General.Mailbox);
  return true;
}

bool ResolveGeneralMailboxInfo(const TUserSetting& User, const std::string& Email, const std::string& FolderName,
                               MailboxInfo::TGeneralMailboxInfo& General) {
  using IMAPStoreRecords::TSharingType;
  General = MailboxInfo::TGeneralMailboxInfo();
  const std::string name = SlashesToBackslashes(FolderName);
  if (!IsConfinedFolderName(name)) return false;
  const std::string folder = FolderToRelativePath(LowerInbox(name, IsSpamFolderEnabled(User)));

  const std::string base = AccountMailboxPath(User, Email);
  bool own = !base.empty() && IsMailboxFolder(DirectoryBelow(base, folder));
  // A missing inbox is created on the spot, while any other missing folder falls through to the
  // shares and the archive.
  if (!own && !base.empty() && IsInbox(folder)) own = EnsureDirectory(DirectoryBelow(base, folder), true);
  if (own) {
    General.SharingType = TSharingType::NoSharing;
    General.FUser = User;
    General.OwnerEmail = Email;
    General.Folder = folder;
    General.RawMailbox = LowerInbox(name, false);
    General.Mailbox = General.RawMailbox;
    CutToShortString(General.RawMailbox);
    CutToShortString(General.Mailbox);
    return true;
  }

  // Own folders were tried first, so an own folder hides a share of the same name. A refusal by
  // CheckPublicShareAccess leaves General filled, hence the reset that follows.
  if (MayUseGroupware(User) && ResolveSharedFolder(FolderName, General) && CheckPublicShareAccess(General, Email))
    return true;
  General = MailboxInfo::TGeneralMailboxInfo();

  std::string rest;
  // "Archive\2020" gives Folder "2020", and "Archive" alone gives an empty Folder, the root of the
  // account's archive.
  if (ServerSettings().ArchiveEnabled && IMAPFolderSettings().ArchiveIMAPAccess &&
      HasFolderPrefix(folder, kArchiveFolderName, rest)) {
    General.SharingType = TSharingType::VirtualReadOnlyFolder;
    General.FUser = User;
    General.OwnerEmail = Email;
    General.FImaginaryMailbox = kArchiveFolderName;
    General.Folder = rest;
    General.RawMailbox = name;
    General.Mailbox = name;
    CutToShortString(General.RawMailbox);
    CutToShortString(General.Mailbox);
    return true;
  }
  return false;
}

// Callers must drop Specific on False, since a refusal late in the run leaves it partly filled.
bool FillSpecificMailboxInfo(const MailboxInfo::TGeneralMailboxInfo& General, TSpecificMailboxInfo& Specific) {
  using IMAPStoreRecords::TSharingType;
  Specific = TSpecificMailboxInfo();
  Specific.SharingType = General.SharingType;
  // Every name that reaches the disk keeps to its mailbox, however it came.
  if (!IsConfinedFolderName(General.Folder)) return false;
  std::string root;
  std::string ownerIMAPFolder;
  switch (General.SharingType) {
    case TSharingType::NoSharing:
      Specific.AClOwnerEmail = General.OwnerEmail;
      root = AccountMailboxPath(General.FUser, General.OwnerEmail);
      Specific.HasSpamFolder = IsSpamFolderEnabled(General.FUser);
      break;
    case TSharingType::PublicSharing: {
      TUserSetting owner;
      const bool found = GetAccountSetting(General.OwnerEmail, owner);
      Specific.AClOwnerEmail = found ? AccountAddress(owner) : General.OwnerEmail;
      Specific.HasSpamFolder = found && IsSpamFolderEnabled(owner);
      // An owner without an account is no error here: the path is then made from the address and
      // "inbox" serves as the default folder, the same as for owners that are not plain users.
      if (found && owner.Get(TUserSetting::Attribute) == aaUser) {
        root = owner.Get(UserFields::MailBoxPath);
        ownerIMAPFolder = owner.Get(UserFields::IMAPMailbox);
        if (ownerIMAPFolder.empty()) ownerIMAPFolder = "inbox";
      } else {
        root = MakeMailboxPath(General.OwnerEmail, true);
        ownerIMAPFolder = "inbox";
      }
      break;
    }
    case TSharingType::UserSharing: {
      TUserSetting owner;
      if (!GetAccountSetting(General.OwnerEmail, owner)) return false;
      const TAliasAttribute kind = owner.Get(TUserSetting::Attribute);
      if ((kind != aaUser && kind != aaGroup && kind != aaResource) || !MayUseGroupware(owner)) return false;
      root = kind == aaUser ? owner.Get(UserFields::MailBoxPath) : MakeMailboxPath(General.OwnerEmail, true);
      Specific.AClOwnerEmail = AccountAddress(owner);
      Specific.HasSpamFolder = IsSpamFolderEnabled(owner);
      Specific.UserAttribute = kind;
      break;
    }
    case TSharingType::VirtualReadOnlyFolder: {
      Specific.AClOwnerEmail = General.OwnerEmail;
      const std::string archive = ArchivePath();
      // The archive repeats the mailbox layout: its root is followed by the path made from the
      // account's primary address, not from OwnerEmail.
      const std::string own = MakeMailboxPath(AccountPrimaryAddress(General.FUser), true);
      if (archive.empty() || own.empty()) return false;
      root = FolderWithDelimiter(archive) + own;
      break;
    }
  }
  if (root.empty()) return false;
  Specific.BaseMailboxPath = FullMailboxPath(root);
  if (Specific.BaseMailboxPath.empty()) return false;
  Specific.BaseMailboxPath = DirectoryBelow(Specific.BaseMailboxPath, "");
  Specific.ACLFile = Specific.BaseMailboxPath + kACLFileName;

  if (General.SharingType == TSharingType::PublicSharing) {
    // With base "/mail/a/", FFolder "Work\Team" and Folder "2024", FullMailboxPath is
    // "/mail/a/Work/Team/" and FullFolderPath "/mail/a/Work/Team/2024/". For "." IMAPRoot stays
    // empty and both start at the base; an empty FFolder takes the owner's own IMAP folder.
    if (General.FFolder.empty())
      Specific.IMAPRoot = CutAtSemicolon(ownerIMAPFolder);
    else if (General.FFolder != ".")
      Specific.IMAPRoot = General.FFolder;
    if (!IsConfinedFolderName(Specific.IMAPRoot)) return false;
  }
  Specific.FullMailboxPath = DirectoryBelow(Specific.BaseMailboxPath, Specific.IMAPRoot);
  Specific.FullFolderPath = DirectoryBelow(Specific.FullMailboxPath, General.Folder);
  if (!PathIsBelow(Specific.BaseMailboxPath, Specific.FullFolderPath, false)) return false;

  const bool share =
      General.SharingType == TSharingType::PublicSharing || General.SharingType == TSharingType::UserSharing;
  if ((General.SharingType == TSharingType::NoSharing || General.SharingType == TSharingType::UserSharing) &&
      IsInbox(General.Folder) && !DirectoryExistsUtf8(Specific.FullFolderPath, true))
    EnsureDirectory(Specific.FullFolderPath, true);
  // Only the root of the share is created, not the subfolder asked for, so an unknown subfolder
  // still fails the test below. Nothing is created for the archive.
  if (share && !IsMailboxFolder(Specific.FullFolderPath)) EnsureDirectory(Specific.FullMailboxPath, true);

  bool cacheAnswered = false, exists = false, hasSubfolders = false;
  int32_t flags = 0;
  TDirectoryCache* cache = ServerSettings().CrossProcessInvalidation > 0 ? nullptr : TDirectoryCache::Instance();
  if (cache) cacheAnswered = cache->GetFolderInfo(Specific.FullFolderPath, true, exists, flags, hasSubfolders);
  // A cached "not there" is checked against the disk, as the folder may have appeared since; if it
  // has, the cache is given the entry with its wrapper flags. A cached "there" is taken without
  // asking the disk whether the folder exists.
  if (cacheAnswered && !exists) {
    if (!IsMailboxFolder(Specific.FullFolderPath)) return false;
    flags = IsWrapperFolderCached(Specific.FullFolderPath, 0) ? (kFolderWrapperKnown | kFolderIsWrapper)
                                                              : kFolderWrapperKnown;
    cache->AddDirectory(Specific.FullFolderPath, flags);
    cache->ScheduleWave(Specific.FullMailboxPath);
  } else if (!cacheAnswered) {
    if (!IsMailboxFolder(Specific.FullFolderPath)) return false;
    flags = 0;
  }
  // The root of the mailbox or share may be a wrapper folder; a folder below it that is one is
  // refused.
  if (Specific.FullFolderPath != Specific.FullMailboxPath && IsWrapperFolderCached(Specific.FullFolderPath, flags))
    return false;
  return true;
}

bool GetMailboxInfo(const TIMAPConnection& Connection, const std::string& FolderName, TMailboxInfo& Info) {
  Info = TMailboxInfo();
  if (Connection.IntegrateGW != gwNoIntegration) {
    // The pointer is loaded once into a local, so a concurrent SetGWMailboxResolver cannot clear
    // it between the test and the call.
    if (const TGWMailboxResolver linked = gGWMailboxResolver.load(); linked && linked(Connection, FolderName, Info))
      return true;
    Info = TMailboxInfo();
  }
  if (!ResolveGeneralMailboxInfo(Connection.User, Connection.Email, FolderName, Info.General)) return false;
  return FillSpecificMailboxInfo(Info.General, Info.Specific);
}

bool ResolveNearestFolder(const TIMAPConnection& Connection, const std::string& FolderName, TMailboxInfo& Info,
                          std::string& Rest) {
  // The search starts with the parent, not the name itself. For "Work\Old\New" it tries
  // "Work\Old", "Work" and the empty name; if "Work" answers, Rest is "Old\New". Only backslashes
  // part the levels, so FolderName must be in store form.
  std::string name = FolderName;
  while (true) {
    const size_t slash = name.rfind('\\');
    name = slash == std::string::npos ? std::string() : TrimSpaces(name.substr(0, slash));
    if (GetMailboxInfo(Connection, name, Info)) {
      Rest = name.empty() ? FolderName : FolderName.substr(std::min(FolderName.size(), name.size() + 1));
      return true;
    }
    if (name.empty()) break;
  }
  // Not even the root resolved: Rest gets the whole name, and Info must not be used.
  Rest = FolderName;
  return false;
}

}  // namespace gs
