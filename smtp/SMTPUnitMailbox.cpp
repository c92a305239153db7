/*
 * Stores message files in mailbox folders, keeps the mail archive and converts a mailbox between
 * its two storage forms. A folder action goes from CopyMessageToFolderSpec to
 * CopyMessageToMailboxFolder, which picks a folder, writes the file and may call ArchiveMessage;
 * that one in turn subscribes a new folder and forwards a copy. Target names are claimed on disk
 * as empty files before the data arrives, so a step that fails must drop its claim. The directory
 * cache is shared by these paths and may be absent. ConvertMailboxStorage runs apart from delivery
 * and converts files in place before it moves them.
 */
#include "smtp/SMTPUnitMailbox.h"

#include <algorithm>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnit.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnit.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitDedupe.h"
#include "smtp/SMTPUnitMessageFiles.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/SMTPUnitSpool.h"
#include "smtp/SMTPUnitTrace.h"

namespace gs {

namespace {

inline constexpr const char* kLineBreak = "\r\n";
inline constexpr char kDelimiter = '/';

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there, pass
// as less than 0x20 and make an accented name look like a control character.
bool HasControlChar(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// One folder name taken from an address: not empty, no "." or "..", no
// delimiter, NUL or control character.
bool IsArchiveName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         !HasControlChar(name);
}

// A folder name from a "%%folder%%" detail: relative, without ".." or a
// control character.
bool IsDetailFolderName(const std::string& name) {
  // Stricter on dots than IsArchiveName: two in a row are refused anywhere, so "a..b" fails as
  // well as "..". A slash is accepted, which lets a detail name a nested folder such as
  // "work/new".
  return !name.empty() && !IsAbsolutePath(name) && name.find("..") == std::string::npos && !HasControlChar(name);
}

// The folder with "/" delimiters and exactly one trailing delimiter ("" stays "").
std::string FolderPath(std::string folder) {
  // Backslashes are turned first so that trailing ones are stripped too: "work\new\" gives
  // "work/new/". A folder made of delimiters alone ends up empty, not as "/".
  std::replace(folder.begin(), folder.end(), '\\', kDelimiter);
  while (!folder.empty() && folder.back() == kDelimiter) folder.pop_back();
  return folder.empty() ? folder : folder + kDelimiter;
}

std::string WithoutTrailingDelimiter(std::string folder) {
  while (!folder.empty() && (folder.back() == kDelimiter || folder.back() == '\\')) folder.pop_back();
  return folder;
}

void QueueIMAPUpdate(const std::string& path) {
  if (IDirectoryCache* cache = DirectoryCache()) cache->QueueIMAPUpdate(path, true);
}

// A name claimed on disk for a copy that never came: an empty file goes.
void DropEmptyClaim(const std::string& name) {
  // Zero length is the sign that no data arrived; a file with content is left alone.
  if (!name.empty() && FileSizeByName(name, true) == 0) DeleteFileUtf8(name, true);
}

// The archive folder of an address below the root: the account's folder
// name when the domain is served, else domain and local part, each one name.
std::string ArchiveAccountFolder(const std::string& address) {
  if (address.empty()) return std::string(kOutgoingArchiveFolder) + kDelimiter;
  const std::string served = MakeMailboxPath(address, true);
  if (!served.empty()) return FolderPath(served);
  const std::string bare = ExtractAddress(address, true);
  const std::string domain = GetAddressDomain(bare);
  const std::string local = GetAddressLocalPart(bare);
  if (!IsArchiveName(domain) || !IsArchiveName(local)) return std::string();
  return domain + kDelimiter + local + kDelimiter;
}

std::string ArchiveRoot() {
  const std::string root = ArchivePath();
  return root.empty() ? root : FolderPath(root);
}

// The folder an archive copy goes to; empty when there is none.
std::string ArchiveFolder(const std::string& address, int32_t direction, TDateTime time) {
  const TSMTPEngineSettings settings = SMTPEngineSettings();
  const std::string root = ArchiveRoot();
  const std::string account = ArchiveAccountFolder(address);
  if (root.empty() || !IsAbsolutePath(root) || account.empty()) return std::string();
  // Date formats are read in the configured folders only; an address is
  // never a format.
  std::string below;
  const std::string& directionFolder =
      direction == kArchiveIncoming ? settings.ArchiveIncomingFolder : settings.ArchiveOutgoingFolder;
  // The direction folder is left out for copies without an address and for archive modes above 1.
  if (!address.empty() && !directionFolder.empty() && settings.ArchiveMode <= 1) below += FolderPath(directionFolder);
  if (!settings.ArchiveDateFolder.empty()) below += FolderPath(settings.ArchiveDateFolder);
  below = ReplaceDateTags(below, time, '"');
  std::string folder;
  // The test runs on the canonical path and not on the joined text, so a configured folder whose
  // ".." parts climb out of the root is refused as well.
  if (!CanonicalPath(root + account + below, folder) || !PathIsBelow(root, folder, true)) return std::string();
  return FolderPath(folder);
}

// Sends an archive copy to the archive forward list, always as a received
// (dot-stuffed) file.
void ForwardArchiveCopy(const std::string& sourceFile, bool sourceStuffed, const std::string& list) {
  std::string file = sourceFile;
  if (!sourceStuffed) file = ConvertDotStuffing(sourceFile, 0, false, std::string());
  if (file.empty()) return;
  ForwardArchivedMessage(file, list, !AccountExists(list));
  // The names differ when a temporary file was made above; the caller's own file is not deleted
  // here.
  if (file != sourceFile) DeleteFileUtf8(file, true);
}

std::vector<std::string> TextLines(const std::string& text) {
  // "a\r\nb\r\n" splits into "a\r", "b\r" and an empty rest; the rest is dropped and the carriage
  // returns go, leaving "a" and "b".
  std::vector<std::string> lines = SplitText(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return lines;
}

// ---- storage conversion ---------------------------------------------------------

struct TStorageConversion {
  // One record is passed by reference down the whole walk; Found is the one member the walk
  // changes.
  bool ToPOP3 = false;
  bool CheckOnly = false;
  bool Recursive = false;
  // Set as soon as a matching file is seen, before it is converted, so it says nothing about
  // success.
  bool Found = false;
  // The extension to convert from, thus the opposite of the wanted form.
  const char* Pattern = kIMAPFileExtension;
};

// Gathers the names and ends the search before returning, so that callers can create, move and
// delete files in the folder without disturbing a running search.
std::vector<std::string> FolderEntries(const std::string& folder, const std::string& mask, bool folders) {
  std::vector<std::string> names;
  TSearchRecUTF8 rec;
  for (uint32_t err = FindFirstUtf8(folder + mask, folders ? faAnyFile : 0, rec); err == 0; err = FindNextUtf8(rec)) {
    const bool isFolder = (rec.Attr & faDirectory) != 0;
    if (isFolder != folders || rec.Name == "." || rec.Name == "..") continue;
    // Following a linked folder could take the walk out of the mailbox or round in a circle.
    if (folders && rec.FindData.IsLink) continue;
    names.push_back(rec.Name);
  }
  FindCloseUtf8(rec);
  return names;
}

// POP3 storage keeps the dot-stuffing that message-store files lack.
bool ConvertToPOP3File(const std::string& source, const std::string& target) {
  // Read before the conversion, because the new file would otherwise carry the time of the
  // conversion; -1 means there is no date to carry over.
  const int32_t date = FileDateByName(source, true);
  if (ConvertDotStuffing(source, 0, false, target).empty()) return false;
  if (date != -1) FileSetDateUtf8(target, date, true);
  if (IDirectoryCache* cache = DirectoryCache()) cache->AddFile(target, FileSizeByName(target, true), false);
  // The source goes last, once its replacement exists; a failed conversion returns earlier and
  // keeps it.
  return DeleteFileCached(source, true, true);
}

bool ConvertToIMAPFile(const std::string& source, const std::string& target) {
  // ConvertPOPToIMAP takes its input from a connection record, so a bare one carries the file
  // name. The "&&" below keeps the source when the conversion fails.
  TSMTPConnection file;
  file.FileName = source;
  return ConvertPOPToIMAP(target, file, true, 0) && DeleteFileCached(source, true, false);
}

void ConvertFolderFiles(TStorageConversion& run, const std::string& folder) {
  EnsureDirectory(folder, true);
  for (const std::string& name : FolderEntries(folder, std::string("*") + run.Pattern, false)) {
    run.Found = true;
    // One match answers the question, so a check leaves before a message file is changed.
    if (run.CheckOnly) return;
    // The stem ends at the first dot: "a1-00000002.imap" becomes "a1-00000002.tmp", and the flag
    // digits stay in the name.
    const std::string stem = folder + name.substr(0, name.find('.'));
    // A file that fails stays as it is; the walk goes on.
    if (run.ToPOP3) {
      ConvertToPOP3File(folder + name, stem + kPOP3FileExtension);
    } else {
      ConvertToIMAPFile(folder + name, stem + kIMAPFileExtension);
    }
  }
}

void ConvertFolderTree(TStorageConversion& run, const std::string& folder) {
  ConvertFolderFiles(run, folder);
  if (!run.Recursive || (run.CheckOnly && run.Found)) return;
  for (const std::string& name : FolderEntries(folder, "*", true)) {
    // The comparison is in lower case, so "~Spam" is walked too.
    if ((name[0] == '.' || name[0] == '~') && LowerCaseAscii(name) != kSpamFolder) continue;
    ConvertFolderTree(run, folder + name + kDelimiter);
  }
}

void MoveInboxFiles(const std::string& from, const std::string& to, const char* extension) {
  for (const std::string& name : FolderEntries(from, std::string("*") + extension, false)) {
    if (MoveShortFile(from + name, to + name)) QueueIMAPUpdate(to + name);
  }
}

}  // namespace

bool IsMailFolderAllowed(const std::string& Folder) { return !HasControlChar(Folder) && IsPathAllowed(Folder); }

bool CopyToMailbox(const std::string& Source, const std::string& Folder, const std::string& Target,
                   const std::string& Extension, bool NotifyIMAP, TDateTime FileTime) {
  if (Folder.empty() && Target.empty()) return false;
  // A copy onto the empty file that claimed a unique name is a new message
  // for the directory cache: the claim goes first, else the copy would count
  // as a replaced file and the folder's message count would miss it.
  const auto copy = [&](const std::string& name) {
    if (name.empty()) return false;
    if (Target.empty()) DropEmptyClaim(name);
    return CopyFileCached(Source, name, false, true, false, false);
  };
  std::string target = Target.empty() ? UniqueFileName(Folder, Extension, true, std::string()) : Target;
  bool copied = copy(target);
  if (!copied) {
    EnsureDirectory(Folder, true);
    // The name is empty here when none could be claimed at first, for example because the folder
    // did not exist yet; a name claimed or given before is used again.
    if (target.empty()) target = UniqueFileName(Folder, Extension, true, std::string());
    copied = copy(target);
  }
  if (!copied) {
    WriteLogLine(CurrentLogThreadId(), ltError, kStoreLogSource, FormatAnsi(kCopyToMailboxFailedFormat, {Source, target}),
                 1, 0);
    // A name handed in as Target belongs to the caller, who drops the claim, as
    // CopyMessageToMailboxFolder does.
    if (Target.empty()) DropEmptyClaim(target);
    return false;
  }
  if (FileTime > 0) FileSetDateUtf8(target, DateTimeToFileDate(FileTime), true);
  if (NotifyIMAP) QueueIMAPUpdate(target);
  return true;
}

// Works in three steps: find a folder name, turn it into a path, write the file. The name comes
// from Folder, else from the recipient's attribute, else from an address detail. A name that the
// store cannot resolve, or a folder without the needed rights, is not an error: the message falls
// back to the inbox or the spam folder. False means that nothing was stored; the notice and the
// archive copy wait until the file is in place.
bool CopyMessageToMailboxFolder(TSMTPConnection& Connection, const std::string& Address, const TUserSetting& Account,
                                bool ToSpamFolder, const std::string& Folder, int32_t MessageFlags, bool IsSpam,
                                bool KeepDate) {
  TSMTPConnection& c = Connection;
  ISMTPIMAPStore& store = SMTPIMAPStore();
  const bool user = Account.Get(TUserSetting::Attribute) == aaUser;
  // Accounts that are not users are handled like IMAP storage from here on.
  const bool pop3 = user && Account.Get(UserFields::AccountType) == atPOP3;
  std::string folder = Folder;
  if (folder.empty()) GetRecipientAttribute(c, c.CurrentRecipient, aiFolder, folder);
  // POP3 storage has no separate inbox folder; the mailbox folder itself serves as one.
  if (pop3 && folder == kInboxFolderDetail) folder.clear();
  bool fromDetail = false;
  if (!pop3 && !ToSpamFolder && folder.empty()) {
    std::string local = GetAddressLocalPart(Address), detail;
    const size_t mark = std::string(kFolderDetailMark).size();
    // The length test keeps the two marks from overlapping and the name from being empty: "%%%%"
    // names no folder, and "%%a%%" is the shortest detail that counts.
    if (SplitAddressDetail(local, &detail, true) && detail.size() > 2 * mark &&
        detail.compare(0, mark, kFolderDetailMark) == 0 &&
        detail.compare(detail.size() - mark, mark, kFolderDetailMark) == 0) {
      // For "%%work%%" this takes 4 characters from position 2, "work".
      const std::string named = detail.substr(mark, detail.size() - 2 * mark);
      if (IsDetailFolderName(named)) {
        folder = named;
        fromDetail = true;
      } else {
        // The folder stays empty, so the refusal costs the message its folder but not its
        // delivery.
        DeliveryLogLine(c, FormatAnsi(kDetailFolderRefusedFormat, {named, Address}), kDeliveryProblemLevel);
      }
    }
  }
  folder = FolderPath(folder);

  std::string domain = GetAddressDomain(Address);
  std::string address = CutAtSemicolon(Account.Get(TUserSetting::Alias)) + "@" + domain;
  // An address without a domain leaves a trailing "@" here and gets the domain at index 0.
  if (address.back() == '@') address += DomainByIndex(0);

  std::string targetFolder;
  if (!folder.empty() && folder.find("..") == std::string::npos) {
    TGeneralMailboxInfo info;
    TUserSetting owner;
    std::string rights;
    if (store.ResolveIMAPFolder(Account, address, WithoutTrailingDelimiter(folder), info) &&
        store.GetIMAPFolderOwner(info, owner)) {
      // POP3 accounts and address details are held to the account's own folders. A folder named by
      // the caller or by the attribute may be a shared one, provided the rights contain "i", the
      // IMAP right to insert messages.
      const bool own = info.SharingType == TSharingType::NoSharing;
      if ((!pop3 || own) && (!fromDetail || own) &&
          store.GetIMAPFolderRights(info, rights, address, GetAddressDomain(address)) &&
          rights.find('i') != std::string::npos)
        targetFolder = FolderPath(info.Path);
    }
  }
  if (targetFolder.empty()) {
    // Overwrites the requested name, so the notice further down names the folder really used.
    folder = ToSpamFolder ? std::string(kSpamFolder) + kDelimiter : std::string();
    // An account without a folder of its own has none to store in: the
    // mail root itself is nobody's mailbox.
    const std::string base = user ? Account.Get(UserFields::MailBoxPath) : AccountMailboxPath(Account, Address);
    // The second argument is true for storage other than POP3 when no subfolder is named, the case
    // whose messages belong in "inbox/".
    if (!base.empty())
      targetFolder = FullMailboxPath(base, (user ? !pop3 : true) && folder.empty(), WithoutTrailingDelimiter(folder));
  }
  DeliveryLogLine(c, FormatAnsi(kMessageFileCopyFormat, {c.From, targetFolder}));
  if (targetFolder.empty()) return false;

  const std::string targetFile = store.MakeIMAPFileName(targetFolder, false, MessageFlags, pop3, false);
  if (targetFile.empty()) return false;
  const bool result = pop3 ? CopyToMailbox(c.FileName, targetFolder, targetFile, kPOP3FileExtension, false,
                                           c.DateTime)
                           : ConvertPOPToIMAP(targetFile, c, KeepDate, c.DateTime);
  if (!result) {
    // Both branches write to a name claimed beforehand, and CopyToMailbox leaves a given Target
    // alone, so the claim is dropped here.
    DropEmptyClaim(targetFile);
    return false;
  }

  const TSMTPEngineSettings settings = SMTPEngineSettings();
  if (settings.NewMessageNotice != 0) {
    std::string name = WithoutTrailingDelimiter(folder);
    if (name == kSpamFolder) name = settings.SpamFolderName;
    SMTPGroupware().SendNotificationMessage(0, SMTPAccountServices().AccountPrimaryAddress(Account), 0, 0,
                                            targetFile + ";" + store.NormalizeIMAPFolderName(name, '/', false), 0);
  }
  if (!c.SkipArchive && ServerSettings().ArchiveEnabled && settings.ArchiveMode <= 3 &&
      !(IsSpam && settings.ArchiveNoSpam)) {
    // A POP3 file keeps its stuffing; the archive's ".imap" copy may not.
    ArchiveMessage(&c, targetFile, kArchiveIncoming, &Account, SMTPAccountServices().AccountAddress(Account), 0, pop3);
  }
  // The outcome of the archive copy is ignored, since the message itself is stored by now.
  return true;
}

bool CopyMessageToAccountFolder(TSMTPConnection& Connection, const std::string& Address, const std::string& Folder,
                                int32_t MessageFlags) {
  TUserSetting account;
  if (!GetAccountSetting(Address, account)) return false;
  return CopyMessageToMailboxFolder(Connection, ExtractAddress(Address, true), account, false, Folder, MessageFlags,
                                    false, true);
}

bool CopyMessageToFolderSpec(TSMTPConnection& Connection, const std::string& FolderSpec, int32_t MessageFlags) {
  TSMTPConnection& c = Connection;
  std::string destination = FolderSpec;
  TUserSetting account;
  // The call may change destination and account in place. Kind 2 is a folder of that account, kind
  // 1 an absolute folder; otherwise the folder is looked for in the account of each recipient.
  const int32_t kind = SMTPContentSecurity().ParseFolderSpec(destination, account);
  bool result = true;
  if (kind == 2) {
    return CopyMessageToMailboxFolder(c, SMTPAccountServices().AccountPrimaryAddress(account), account, false, destination,
                                      MessageFlags, false, true);
  }
  if (kind == 1) {
    // Brought to its final form before the check, so the path tested is the one written to.
    const std::string folder = FolderPath(destination);
    if (!IsMailFolderAllowed(folder)) {
      DeliveryLogLine(c, FormatAnsi(kDetailFolderRefusedFormat, {destination, c.From}), kDeliveryProblemLevel);
      return false;
    }
    const std::string target = SMTPIMAPStore().MakeIMAPFileName(folder, false, MessageFlags, false, false);
    result = !target.empty() && ConvertPOPToIMAP(target, c, true, 0);
    if (!result) DropEmptyClaim(target);
    return result;
  }
  // The copy stands left of the "&&", so a failure for one recipient does not stop the others. The
  // result is true when all copies worked, and also when there are no recipients.
  for (int32_t n = 0; n < c.Recipients; ++n)
    result = CopyMessageToAccountFolder(c, GetToken(c.Recipient, n, ';'), destination, MessageFlags) && result;
  return result;
}

// False covers refusals and repeated copies as well as failed ones, so callers cannot read it as
// an error.
bool ArchiveMessage(TSMTPConnection* Connection, const std::string& SourceFile, int32_t Direction,
                    const TUserSetting* Account, const std::string& Address, TDateTime Time, bool RemoveDotStuffing) {
  if (Time == 0) Time = NowLocal();
  if (!Address.empty() && Connection && Connection->DedupeObject &&
      Connection->DedupeObject->AlreadyArchived(FormatAnsi(kArchiveDedupeFormat, {Address, Direction})))
    return false;
  ISMTPAccountServices& accounts = SMTPAccountServices();
  const std::string domain = GetAddressDomain(Address);
  TUserSetting found;
  const TUserSetting* account = Account;
  // The record found is declared outside this test because account may point at it until the end.
  if (!account && IsLocalDomain(domain) && GetAccountSetting(Address, found)) account = &found;
  // The account may still be null here, for instance when the domain is not local; the check then
  // has the domain alone to go by.
  if (!accounts.CheckServiceAccess(account, domain, catArchive)) return false;

  const std::string folder = ArchiveFolder(Address, Direction, Time);
  if (folder.empty()) {
    WriteLog(ltSMTP, Connection ? Connection->RemoteAddress : std::string(),
             FormatAnsi(kArchivePathRefusedFormat, {Address}), kDeliveryProblemLevel, 0);
    return false;
  }
  // Subscribing is tied to making the folder, so later copies into it leave the subscription file
  // alone.
  if (!DirectoryExistsUtf8(folder, true)) {
    EnsureDirectory(folder, true);
    SubscribeArchiveFolder(folder, Address);
  }
  const std::string source =
      RemoveDotStuffing ? ConvertDotStuffing(SourceFile, 1, false, std::string()) : SourceFile;
  const std::string file = SMTPIMAPStore().MakeIMAPFileName(folder, false, kSeenFlag, false, true);
  bool result = false;
  if (!source.empty() && !file.empty()) {
    result = CopyFileCached(source, file, false, true, false, false);
    if (!result && EnsureDirectory(folder, true)) result = CopyFileCached(source, file, false, true, false, false);
  }
  if (source != SourceFile) DeleteFileUtf8(source, true);
  if (!result) DropEmptyClaim(file);
  if (!file.empty()) QueueIMAPUpdate(file);

  const std::string forwardTo = SMTPEngineSettings().ArchiveForwardTo;
  // The forward reads SourceFile and not the archive copy, so RemoveDotStuffing here tells that
  // the file still has its stuffing and can go out as it is.
  if (!forwardTo.empty()) ForwardArchiveCopy(SourceFile, RemoveDotStuffing, forwardTo);
  return result;
}

void SubscribeArchiveFolder(const std::string& FolderPath_, const std::string& Address) {
  if (Address.empty()) return;
  TUserSetting account;
  if (!GetAccountSetting(Address, account)) return;
  const std::string prefix = ArchiveRoot() + ArchiveAccountFolder(Address);
  const std::string folder = FolderPath(FolderPath_);
  if (folder.size() < prefix.size() || folder.compare(0, prefix.size(), prefix) != 0) return;
  // With the prefix "/arc/example.com/user/" the folder "/arc/example.com/user/In/2024/" leaves
  // "/In/2024", which makes "Archive/In/2024" before normalizing; the prefix itself leaves nothing
  // and makes "Archive".
  const std::string relative = WithoutTrailingDelimiter(std::string(1, kDelimiter) + folder.substr(prefix.size()));
  const std::string name =
      SMTPIMAPStore().NormalizeIMAPFolderName(std::string(kArchiveIMAPFolder) + relative, kDelimiter, false);
  const std::string mailbox = AccountMailboxPath(account, Address);
  if (mailbox.empty()) return;
  const std::string file = mailbox + kSubscribedFile;
  std::string text = LoadFileToString(file, false, true, false);
  const std::vector<std::string> lines = TextLines(text);
  const bool covered = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return IsPathPrefix(line, name, kDelimiter);
  });
  if (!covered || std::find(lines.begin(), lines.end(), name) != lines.end()) return;
  const int64_t before = static_cast<int64_t>(text.size());
  // Closes an unfinished last line, else the new name would be glued to the one before it.
  if (!text.empty() && text.back() != '\n') text += kLineBreak;
  text += name + kLineBreak;
  if (!SaveStringToFile(text, file, false, false, true, true)) return;
  // The cache gets the growth and not the size: adding "Archive/new" to a file without a final
  // line break adds 2 + 11 + 2 = 15 bytes.
  if (IDirectoryCache* cache = DirectoryCache())
    cache->AddFile(file, static_cast<int64_t>(text.size()) - before, true);
}

// With an empty Target the new temporary file passes to the caller, who has to delete it. A Mode
// other than 1 adds stuffing.
std::string ConvertDotStuffing(const std::string& Source, int32_t Mode, bool DeleteSource, const std::string& Target) {
  const std::string target = Target.empty() ? ServiceTempFileName(kPOP3FileExtension, false) : Target;
  if (target.empty()) return std::string();
  if (!CopyFileWithDotStuffing(Source, Mode == 1, target)) {
    if (Target.empty()) DeleteFileUtf8(target, true);
    return std::string();
  }
  // Reached after the write succeeded, so a failed conversion does not cost the source.
  if (DeleteSource) DeleteFileUtf8(Source, true);
  return target;
}

bool ConvertMailboxStorage(const std::string& MailboxPath, bool ToPOP3, bool CheckOnly, bool Recursive) {
  const std::string root = FullMailboxPath(MailboxPath);
  if (root.empty()) return false;
  const std::string inbox = root + kInboxFolderDetail + kDelimiter;
  TStorageConversion run;
  run.ToPOP3 = ToPOP3;
  run.CheckOnly = CheckOnly;
  run.Recursive = Recursive;
  run.Pattern = ToPOP3 ? kIMAPFileExtension : kPOP3FileExtension;
  // IMAP storage keeps inbox messages in "inbox/", so without recursion a run to POP3 starts
  // there; a run to IMAP starts at the mailbox folder, where the ".tmp" files are.
  ConvertFolderTree(run, ToPOP3 && !Recursive ? inbox : root);
  // The move follows the walk and picks files by their new extension, so a file whose conversion
  // failed keeps its old extension and its place.
  if (!CheckOnly) {
    if (ToPOP3) {
      MoveInboxFiles(inbox, root, kPOP3FileExtension);
    } else {
      EnsureDirectory(inbox, true);
      MoveInboxFiles(root, inbox, kIMAPFileExtension);
    }
  }
  return run.Found;
}

}  // namespace gs
