/*
 * Keeps a link's groupware session and current folder, and turns a linked folder into a resolved
 * mailbox record. A request maps the IMAP name to the groupware's, opens that folder and builds
 * the directory paths from its sharing kind. Opening fills the link's folder fields, from the
 * cache or from the groupware, and the later steps read them there, so another folder opened in
 * between would change their result. When opening fails, the session is checked and, if it was
 * opened anew, the folder is tried once more.
 */
#include "imap/IMAPGWLinks.h"

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitPaths.h"
#include "crypto/MD5.h"
#include "crypto/SecretBytes.h"
#include "imap/IMAPACL.h"
#include "imap/IMAPGWCommands.h"
#include "imap/IMAPShared.h"
#include "imap/IMAPUnit.h"
#include "imap/MailboxResolution.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitCore.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitNames.h"

namespace gs {

namespace {

using TGWSharing = IMAPStoreRecords::TSharingType;

constexpr const char* kLogPrefix = "IMAPGW: ";
constexpr const char* kCouldNotLogin = "Could not login user ";
constexpr const char* kCouldNotOpenGroup = "Could not open default group for ";
constexpr const char* kCouldNotGetUpdateId = "Could not get folder update id for ";
constexpr const char* kRelogging = "Session Re-logging required: ";

constexpr const char* kLoginUser = "LoginUser";
constexpr const char* kOpenGroup = "OpenGroup";
constexpr const char* kDefaultGroup = "*";
constexpr const char* kLogoutUser = "LogoutUser";
constexpr const char* kGetFolderUpdate = "GetFolderUpdate";
constexpr const char* kOpenFolder = "OpenFolder";
constexpr const char* kGetFolderInfo = "GetFolderInfo";
constexpr const char* kGetGroupAccessRights = "GetGroupAccessRights";
constexpr const char* kGetFolderList = "GetFolderList";
constexpr const char* kAddFolder = "AddFolder";

constexpr const char* kFolderIdParam = "folderid";
constexpr const char* kFdrParamColumn = "fdrparam";
constexpr const char* kFdrParamArgument = "FDRParam";
// The directory below a linked folder that ForceWrapperFolders is asked for,
// so that the folder itself is made.
constexpr const char* kDummyLeaf = "anything";

// Only the case of ASCII letters is ignored; other characters have to match exactly.
bool SameText(const std::string& a, const std::string& b) { return LowerCaseAscii(a) == LowerCaseAscii(b); }

// The id out of a folder's parameter text: "a=1&folderid=X7" gives "X7". Callers take an empty
// result as a folder that has no id yet.
std::string FolderIdFrom(const std::string& FdrParam) {
  return URLParamValue(kFolderIdParam, FdrParam, '&', false, std::string(), false);
}

// "GetFolderInfo" for the current folder session.
bool AskFolderInfo(TGWLink& Link, std::unique_ptr<TPipeClient>* Pipe, TGWFolderInfoRow& Row) {
  return ReadGWFolderInfo(GWCommand(Pipe, kGetFolderInfo, Link.FolderSession, "1"), Row);
}

// Empties the caches a new session makes stale.
void ClearGWCaches(TGWLink& Link) {
  // Cached folder entries carry folder sessions opened under the old group session, and the change
  // stamps are keyed by such sessions, so none of them may outlive it.
  Link.FolderInfoCache.clear();
  Link.ItemListCache.clear();
  Link.ChangeStampCache.clear();
  Link.ExtraCache.clear();
}

// The hook the general mailbox resolution calls. A connection without a link, or with another kind
// of object there, gives False; mail folders and the root "." are refused too, as neither
// AllowMail nor Force is passed.
bool ResolveLinkedFolder(const TIMAPConnection& Connection, const std::string& FolderName, TMailboxInfo& Info) {
  auto* link = dynamic_cast<TGWLink*>(Connection.GWLink);
  return link && GetGWMailboxInfo(*link, Connection, FolderName, Info, false, false);
}

}  // namespace

TGWLink::~TGWLink() { WipeString(Password); }

// The constant True lets a caller log and fail in one statement, as "return !LogGW(...)" does
// below.
bool LogGW(const TGWLink&, const std::string& Message) {
  WriteLogLine(CurrentLogThreadId(), ltIMAP, kLogSystemSource, kLogPrefix + Message, llSummary, 0);
  return true;
}

void ClearGWFolderCache(TGWLink& Link) { Link.FolderInfoCache.clear(); }

// A filled GroupSessionId is taken as a live session without asking the groupware. Otherwise the
// steps build on each other: the login gives the session, the session opens the default group, and
// the update id is the mark later checks compare with.
bool EnsureGWSession(TGWLink& Link) {
  if (!Link.GroupSessionId.empty()) return true;
  // The password goes to the groupware only; the log names the address.
  Link.SessionId = GWCommand(nullptr, kLoginUser, Link.Email, Link.Password);
  if (Link.SessionId.empty()) return !LogGW(Link, kCouldNotLogin + Link.Email);
  Link.GroupSessionId = GWCommand(nullptr, kOpenGroup, Link.SessionId, kDefaultGroup);
  if (Link.GroupSessionId.empty()) return !LogGW(Link, kCouldNotOpenGroup + Link.Email);
  Link.FolderUpdateId = GWCommand(nullptr, kGetFolderUpdate, Link.SessionId);
  if (Link.FolderUpdateId.empty()) return !LogGW(Link, kCouldNotGetUpdateId + Link.Email);
  ClearGWFolderCache(Link);
  return true;
}

// With "17" stored, an answer of "17" only notes the time and gives False, while "18", "0" or no
// answer leads to a new login. False therefore means either that nothing changed or that the new
// login failed, and in both cases a retry has no use.
bool CheckGWFolderUpdate(TGWLink& Link) {
  if (Link.GroupSessionId.empty()) return false;
  const std::string update = GWCommand(nullptr, kGetFolderUpdate, Link.SessionId);
  // "0" counts as changed even when the stored id is "0" too.
  if (!update.empty() && update != "0" && update == Link.FolderUpdateId) {
    Link.LastCheck = NowLocal();
    return false;
  }
  ClearGWCaches(Link);
  // Without this EnsureGWSession would return at once and keep the old session.
  Link.GroupSessionId.clear();
  LogGW(Link, kRelogging + Link.Email);
  // The old session is logged out before EnsureGWSession overwrites its id; afterwards it could no
  // longer be named.
  GWCommand(nullptr, kLogoutUser, Link.SessionId);
  return EnsureGWSession(Link);
}

// False does not mean that the link is unchanged: FolderSession and other fields may already
// belong to the folder that failed or was refused, so they are to be read only after True.
bool OpenGWFolderOnce(TGWLink& Link, const std::string& FolderName, bool AllowMail,
                      std::unique_ptr<TPipeClient>* Pipe) {
  if (!EnsureGWSession(Link)) return false;
  // A cached folder becomes current by copying its entry back, without a command to the groupware.
  // Rights changed there meanwhile show only after the cache has been emptied.
  if (const auto cached = Link.FolderInfoCache.find(FolderName); cached != Link.FolderInfoCache.end()) {
    const TGWFolderInfo& info = *cached->second;
    Link.FolderSession = info.Fid;
    Link.Right = info.Right;
    Link.Typ = info.Typ;
    Link.Default = info.Default;
    Link.SharingType = info.SharingType;
    Link.OwnerEmail = info.OwnerEmail;
    Link.FolderID = info.FolderID;
    Link.MasterGroupType = static_cast<uint8_t>(info.MasterGroupType);
  } else {
    if (FolderName == kGWRootFolder) {
      // The account root: no groupware folder behind it, the folder session
      // stays what it was.
      Link.SharingType = TGWSharing::NoSharing;
      Link.Default = false;
      Link.Typ = GWClassCode(kGWEventClass);
      Link.Right = kGWRootRights;
      Link.MasterGroupType = 0;
      Link.OwnerEmail = Link.Email;
      Link.FolderID = MD5String(kGWRootFolder, true);
    } else {
      Link.FolderSession = GWCommand(Pipe, kOpenFolder, Link.GroupSessionId, FolderName, Link.OpenFlag ? "1" : "0");
      // Both failures here return before the entry is cached, so the next attempt asks the
      // groupware again.
      if (Link.FolderSession.empty()) return false;
      TGWFolderInfoRow row;
      if (!AskFolderInfo(Link, Pipe, row)) return false;
      // The ordinal as the groupware gives it; a value past the known kinds
      // is resolved as a share would be.
      Link.SharingType = static_cast<TGWSharing>(static_cast<uint8_t>(row.Shared));
      Link.OwnerEmail = row.Owner;
      Link.Default = row.Default;
      Link.Typ = row.Typ;
      Link.MasterGroupType = static_cast<uint8_t>(row.MasterGroupType);
      Link.Right = ConvertRightsText(GWCommand(Pipe, kGetGroupAccessRights, Link.FolderSession), false, false);
      Link.FolderID = FolderIdFrom(row.FdrParam);
      // Ids are written into the account's own folders only: another
      // owner's folder falls back to the digest of its name, as shared and
      // public folders do.
      if (Link.FolderID.empty() && Link.Typ != GWClassCode(kGWSharedFolderClass) &&
          Link.Typ != GWClassCode(kGWPublicFolderClass) && !Link.OwnerEmail.empty() &&
          SameText(Link.OwnerEmail, Link.Email)) {
        AssignGWFolderIds(Link.OwnerEmail);
        // The ids were written through another session, so the folder's info is fetched again to
        // read the new one back. If that fails, the digest below takes its place.
        if (AskFolderInfo(Link, Pipe, row)) Link.FolderID = FolderIdFrom(row.FdrParam);
      }
      if (Link.FolderID.empty()) Link.FolderID = MD5String(FolderName, true);
    }
    Link.FolderInfoCache[FolderName] =
        std::make_unique<TGWFolderInfo>(Link.FolderSession, Link.Right, Link.Typ, Link.SharingType, Link.Default,
                                        Link.OwnerEmail, Link.FolderID, Link.MasterGroupType);
  }
  // The mail check comes after the caching, so one entry serves callers with and without
  // AllowMail, and a refused mail folder is not fetched again.
  return AllowMail || Link.Typ != GWClassCode(kGWMailFolderClass);
}

// The second attempt runs only when the session was really opened anew. A folder that simply does
// not exist costs one update query and is not tried twice.
bool OpenGWFolder(TGWLink& Link, const std::string& FolderName, bool AllowMail) {
  if (OpenGWFolderOnce(Link, FolderName, AllowMail)) return true;
  return CheckGWFolderUpdate(Link) && OpenGWFolderOnce(Link, FolderName, AllowMail);
}

void AssignGWFolderIds(const std::string& OwnerEmail) {
  std::string session, groupSession;
  if (SMTPGroupware().OpenGroupwareSession(OwnerEmail, session, groupSession)) {
    std::vector<TGWFolderListRow> rows;
    if (ReadGWFolderList(GWCommand(nullptr, kGetFolderList, groupSession, kFdrParamArgument), rows)) {
      for (TGWFolderListRow& row : rows) {
        // Folders that already have an id keep it, so running this again changes only the ones
        // still without.
        if (!FolderIdFrom(row.FdrParam).empty()) continue;
        const std::string id = UniqueFileName(std::string(), std::string(), true, std::string());
        // "a=1" becomes "a=1&", so that the parameter added next does not run into the last value.
        if (!row.FdrParam.empty() && row.FdrParam.back() != '&') row.FdrParam += '&';
        SMTPGroupware().AppendEncodedParam(row.FdrParam, kFolderIdParam, id);
        // The whole parameter text travels as the value of one argument, so it is URL-encoded; its
        // own "&" and "=" would otherwise be read as part of the outer argument.
        GWCommand(nullptr, kAddFolder, groupSession, row.Id, std::string(),
                  std::string(kFdrParamArgument) + "=" + URLEncode(row.FdrParam));
      }
    }
  }
  // Tests the session id, not the success of the opening, so a session left by a half-failed
  // opening is logged out as well.
  if (!session.empty()) GWCommand(nullptr, kLogoutUser, session);
}

std::string GWFolderName(const std::string& ImapName) {
  if (ImapName == kGWRootFolder) return ImapName;
  std::string name = ImapName;
  const std::string lower = LowerCaseAscii(name);
  bool inbox = lower == "inbox" || lower.rfind("inbox\\", 0) == 0;
  std::string rest;
  // The inbox of a shared mailbox counts too, so the part after the owner is tested in the same
  // way.
  if (!inbox && SplitSharedFolderName(lower, nullptr, &rest)) inbox = rest == "inbox" || rest.rfind("inbox\\", 0) == 0;
  if (inbox) {
    const size_t at = lower.find("inbox");
    // Clearing bit 0x20 turns a lower-case ASCII letter into upper case ("i" 0x69 into "I" 0x49)
    // and leaves upper case alone. Only the five letters change: "Inbox\Sent" becomes
    // "INBOX\Sent".
    for (size_t k = at; k < at + 5; ++k) name[k] = static_cast<char>(name[k] & ~0x20);
  }
  // Decoded before the separators are changed, so a "/" that comes out of the decoding becomes a
  // "\" too.
  name = UnicodeToAnsi(DecodeIMAPUTF7(name));
  ReplaceEachByte(name, '/', '\\');
  return name.empty() ? std::string(kGWRootFolder) : name;
}

// The type, owner and sharing kind come from the link's current folder, the paths from the account
// or from the general resolution. Info is reset early and filled step by step, so after False it
// may be partly filled and is not to be used.
bool GetGWMailboxInfo(TGWLink& Link, const TIMAPConnection& Connection, const std::string& FolderName,
                      TMailboxInfo& Info, bool AllowMail, bool Force) {
  if (!Force && FolderName == kGWRootFolder) return false;
  Info = TMailboxInfo();
  if (!OpenGWFolder(Link, GWFolderName(FolderName), AllowMail)) return false;
  MailboxInfo::TGeneralMailboxInfo& general = Info.General;
  TSpecificMailboxInfo& specific = Info.Specific;
  general.SharingType = Link.SharingType;
  general.RawMailbox = FolderName;
  general.Mailbox = FolderName;
  general.OwnerEmail = Link.OwnerEmail;
  specific.IsGW = true;
  specific.AClOwnerEmail = Link.OwnerEmail;
  specific.HasSpamFolder = false;
  specific.SharingType = Link.SharingType;
  specific.FolderType = Link.Typ;
  // An unshared folder lies below the connection's own account, so its name is used as it stands
  // and the base and full mailbox paths are the same.
  if (Link.SharingType == TGWSharing::NoSharing) {
    general.Folder = FolderName;
    const std::string root = AccountMailboxPath(Connection.User, Connection.Email);
    if (root.empty()) return false;
    specific.BaseMailboxPath = NormalizeDirPath(root, true, false, false, true);
    specific.FullMailboxPath = specific.BaseMailboxPath;
  } else {
    MailboxInfo::TGeneralMailboxInfo shared;
    // The general resolution finds where the sharing owner's mailbox lies. Only its folder name
    // and two paths are taken over; the owner and type stay those the groupware gave.
    if (!ResolveGeneralMailboxInfo(Connection.User, Connection.Email, FolderName, shared)) return false;
    general.Folder = shared.Folder;
    TSpecificMailboxInfo sharedSpecific;
    if (!FillSpecificMailboxInfo(shared, sharedSpecific)) return false;
    specific.BaseMailboxPath = sharedSpecific.BaseMailboxPath;
    specific.FullMailboxPath = sharedSpecific.FullMailboxPath;
  }
  // The folder's directory stays below its mailbox whatever the client
  // named; the root "." is the mailbox itself.
  if (general.Folder == kGWRootFolder) {
    specific.FullFolderPath = specific.FullMailboxPath;
  } else {
    // The check has to come before the name is joined to the mailbox path.
    if (!IsConfinedFolderName(general.Folder)) return false;
    std::string folder = general.Folder;
    ReplaceEachByte(folder, '\\', '/');
    specific.FullFolderPath = NormalizeDirPath(specific.FullMailboxPath + folder, true, false, false, true);
  }
  // Resolving a folder that is not a mail folder also makes its directory, so even a plain lookup
  // can write to the disk.
  if (Link.Typ != GWClassCode(kGWMailFolderClass))
    ForceWrapperFolders(specific.FullFolderPath + kDummyLeaf, specific.FullFolderPath, true);
  return true;
}

// ---- the groupware's answers -------------------------------------------------------------

bool ReadGWFolderInfo(const std::string& Answer, TGWFolderInfoRow& Row) {
  // Reset first, so a refused answer leaves no values of an earlier folder behind.
  Row = TGWFolderInfoRow();
  TGWResultRows rows;
  if (!ReadGWResult(Answer, rows) || rows.Rows.empty()) return false;
  const std::string& first = rows.Rows.front();
  const std::string type = rows.Field(first, "FdrType");
  // The type decides how the folder is treated later, so a row without one is refused rather than
  // passed on with the type 0.
  if (type.empty()) return false;
  Row.Shared = AnsiToInt(rows.Field(first, "FdrShared"));
  Row.Owner = rows.Field(first, "FdrOwner");
  Row.Default = rows.Field(first, "Fdr_Default") == "1";
  Row.Typ = type[0];
  Row.MasterGroupType = AnsiToInt(rows.Field(first, "MasterGroupType"));
  Row.FdrParam = rows.Field(first, kFdrParamColumn);
  return true;
}

// An answer with a header but no rows is a success with an empty list here, while ReadGWFolderInfo
// refuses it.
bool ReadGWFolderList(const std::string& Answer, std::vector<TGWFolderListRow>& Rows) {
  Rows.clear();
  TGWResultRows rows;
  if (!ReadGWResult(Answer, rows)) return false;
  for (const std::string& row : rows.Rows)
    Rows.push_back({rows.Field(row, "Fdr_id"), rows.Field(row, kFdrParamColumn)});
  return true;
}

// From here on the mailbox resolution can reach linked folders; the finalisation takes the hook
// out again.
void InitializeIMAPGWLinks() { SetGWMailboxResolver(ResolveLinkedFolder); }

void FinalizeIMAPGWLinks() { SetGWMailboxResolver(nullptr); }

}  // namespace gs
