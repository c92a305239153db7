/*
 * Turns credentials into a groupware session and fills that session with its owner. A login
 * resolves to the anonymous name, the superuser or a store account, then LoginAuthenticate creates
 * the session object, sets its flags and hands it to InitSessionOwner. An account without an owner
 * row gets one on the way, together with a primary group and default folders. A superuser session
 * starts without an owner and can later take over another address through SubstituteUser. Callers
 * afterwards hold just the session id, and each later call looks the object up by it.
 */
#include "groupware/sessions/GWLogin.h"

#include <algorithm>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitAccess.h"
#include "accounts/AccountUnitAuth.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnitCore.h"
#include "crypto/MD5.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "groupware/records/CalendarCoreRights.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/CalendarCoreZones.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/PersonNames.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "mime/MimeUnitAddress.h"
#include "runtime/CommandUnitLog.h"
#include "versit/VersitUnitCard.h"

namespace gs {

namespace {

constexpr size_t kMaxGroupIDLength = 127;
// Longest address SubstituteUser works with; the rest is cut off before the lookups.
constexpr size_t kMaxAccountAddress = 255;

}  // namespace

bool SuperUserAuthenticate(int32_t Method, const std::string& Response, const std::string& Challenge,
                           TUserSetting& Setting) {
  const std::string password = GroupwareSuperUserPassword();
  // An unset password turns this login off; without the test an empty plain response would be
  // compared with an empty expected value.
  if (password.empty()) return false;
  std::string expected;
  switch (Method) {
    case gmPASS:
      expected = password;
      break;
    case gmMD5:
      expected = MD5String(Challenge + password, true);
      break;
    case gmCRAMMD5:
      expected = HMACMD5Hex(password, Challenge);
      break;
    case gmSHA1:
      expected = SHA1String(Challenge + password, true);
      break;
    default:
      return false;
  }
  if (!SecretsEqual(Response, expected)) return false;
  // Reached only after a match, so a refused attempt leaves the caller's Setting untouched. The
  // reset drops whatever the record held before, leaving the administrator property alone in it.
  Setting = TUserSetting();
  Setting.Set(UserFields::Admin, true);
  return true;
}

bool CreateOwnerGroup(TGWSessionObject* Session, const std::string& OwnerID, const std::string& Email, uint32_t Flags,
                      std::string GroupID) {
  // Settled before the insert because the group row and its folders must carry the same id.
  if (GroupID.empty()) GroupID = NewGroupwareID();
  const std::string email = LowerCaseAscii(Email);
  const bool inserted = ExecGWSQL(FormatGWStatement("LOGINCREATEGROUP", {GroupID, OwnerID, email, email}), nullptr, "");
  // The folder records are written through a session; a login has none
  // yet, so a scratch one outside the table writes them at once.
  TGWSessionObject* scratch = Session ? nullptr : new TGWSessionObject();
  CreateDefaultFolders(Session ? Session : scratch, GroupID, Flags);
  // A new object's own reference.
  if (scratch) scratch->_Release();
  return inserted;
}

bool CreateOwner(const std::string& Email, TGWSessionObject* Session, std::string& OwnerID, uint32_t Flags,
                 const std::string& GivenOwnerID, const std::string& GroupID) {
  // OwnerID is filled before the insert and stays filled when that fails, so the return value, not
  // the id, tells whether the owner exists.
  OwnerID = GivenOwnerID.empty() ? NewGroupwareID() : GivenOwnerID;
  const bool inserted =
      ExecGWSQL(FormatGWStatement("LOGINCREATEOWNER", {OwnerID, LowerCaseAscii(Email), kNewOwnerDayStart,
                                                       kNewOwnerDayEnd}),
                nullptr, "");
  const bool grouped = CreateOwnerGroup(Session, OwnerID, Email, Flags, GroupID);
  return inserted && grouped;
}

// Reads the zone from OwnerParams, which therefore have to be in place first. An owner without a
// zone id leaves the zone fields as they are.
void SetSessionTimeZone(TGWSessionObject& Session) {
  if (Session.OwnerParams.TZID.empty()) return;
  Session.IsTZ = true;
  FindTimeZone(Session.OwnerParams.TZID, &Session.TZ);
}

// Shared by a fresh login and by SubstituteUser. Group sessions opened for an earlier owner are
// dropped and LastError returns to 0, so error codes set before this call do not survive it.
void InitSessionOwner(TGWSessionObject& Session, const std::string& OwnerID, const std::string& Email,
                      const TOwnerParams& Params, const TUserSetting& Account) {
  Session.OwnerParams = Params;
  Session.OwnerID = OwnerID;
  Session.User = Account;
  Session.Email = Email;
  // Anonymous must already be set on the session when this runs; an anonymous session does not
  // become administrator whatever its account record says.
  Session.Admin = !Session.Anonymous && Account.Get(UserFields::Admin);
  Session.GroupSessions.clear();
  Session.LastError = 0;
  const TGroupwareSessionsSettings& s = GroupwareSessionsSettings();
  // The account's service access is looked up only when both settings are on.
  Session.AV = s.AVEnabled && s.AVAttachments &&
               CheckServiceAccess(&Account, GetAddressDomain(Email), catAV, nullptr);
  SetSessionTimeZone(Session);
}

void AddGroupSessionEntry(TGWSessionObject& Session, const std::string& GroupID, const std::string& GroupOwner,
                          const TGroupRights& Rights) {
  TGroupSession group;
  ClearGroupRights(group.Rights);
  group.Rights = Rights;
  // The session id leads and the random token makes the entry unique. The cut takes from the
  // token's end: a 32-character session id and the dash leave 94 of the 127 characters for it.
  group.GroupSessionID = (Session.SessionID + "-" + NewUniqueToken()).substr(0, kMaxGroupIDLength);
  group.GroupID = GroupID.substr(0, kMaxGroupIDLength);
  group.GroupOwner = GroupOwner;
  Session.GroupSessions.push_back(group);
}

std::string LoginAuthenticate(std::string Email, const std::string& Password, const std::string& IP, int32_t Method,
                              const std::string& Challenge) {
  const TGroupwareSessionsSettings& s = GroupwareSessionsSettings();
  if (s.GroupwareMode == kGroupwareOff) return std::string();
  // A login without an address is an anonymous one and so depends on the AnonymousLogin setting
  // below.
  if (Email.empty()) Email = kGroupwareAnyone;
  const bool anonymous = Email == kGroupwareAnyone;
  const bool superName = !s.SuperUser.empty() && Email == s.SuperUser;
  bool super = false;
  bool create = false, sharing = false, meeting = false;
  std::string ownerID;
  TOwnerParams params;
  TUserSetting setting;
  if (anonymous) {
    if (!s.AnonymousLogin) return std::string();
    // Meetings stay off and ownerID stays empty for an anonymous session.
    create = sharing = true;
  } else if (superName) {
    // The superuser name is never handed to the account store: a credential
    // the superuser check refuses ends the login.
    if (!SuperUserAuthenticate(Method, Password, Challenge, setting)) return std::string();
    super = create = sharing = meeting = true;
  } else {
    std::string error;
    if (!AuthenticateUser(static_cast<TAuthenticationType>(Method), Email, Password, Challenge, setting, error, IP,
                          false, true, true, nullptr, 4, std::string(), nullptr))
      return std::string();
    // This check decides whether the login goes on at all; the two further down only set the
    // sharing and meeting flags.
    if (!CheckLoginAllowed(setting, catOther, std::string(), IP, false)) return std::string();
    // The typed address gives way to the account's primary one in lower case before the owner
    // lookup, so that different spellings of a login reach the same owner row.
    Email = LowerCaseAscii(AccountPrimaryAddress(setting));
    ownerID = GetOwnerParams(Email, params, true);
    // CreateOwner runs only when the lookup found no owner, which makes the first login the one
    // that sets up the groupware data.
    create = !ownerID.empty() || CreateOwner(Email, nullptr, ownerID, 0, std::string(), std::string());
    sharing = CheckLoginAllowed(setting, catGW, std::string(), IP, true);
    meeting = CheckLoginAllowed(setting, catMeeting, std::string(), IP, true);
  }
  // At this point create is false only when a missing owner could not be created.
  if (!create) return std::string();
  TGWSessionRef session = NewSessionObject();
  if (!session) return std::string();
  TGWSessionObject& o = *session.Get();
  o.IP = IP;
  // Needs the account's permission and the mode being exactly on; any other mode that is not off
  // still logs in, but without sharing.
  o.Sharing = sharing && s.GroupwareMode == kGroupwareOn;
  o.Anonymous = anonymous;
  o.Super = super;
  o.IgnoreDeferredActions = super;
  o.DefaultsChecked = false;
  o.FolderRefresh = 1;
  o.MeetingAllowed = meeting;
  o.SetMeetingSession(false);
  // Comes after the flags because it reads Anonymous.
  InitSessionOwner(o, ownerID, Email, params, setting);
  return o.SessionID;
}

std::string OwnCardFromAccount(const TGWSessionObject* Session) {
  TvCard card;
  if (Session) {
    card.FN = CutAtSemicolon(Session->User.Get(TUserSetting::Name));
    SplitPersonName(card.FN, CutAtSemicolon(Session->User.Get(TUserSetting::Alias)), card.Name.GivenName,
                    card.Name.FamilyName, card.Name.AddName, card.Name.PrefixName);
    TvCardEmail email;
    email.Email = Session->Email;
    card.Email.push_back(email);
    card.FBURL = GetFreeBusyURL(Session->Email);
  }
  return card.GetVersit();
}

std::string LoginUser(const std::string& Email, const std::string& Password, const std::string& IP,
                      const std::string& AuthInfo) {
  // For "M | abc | x" the method is "M" and the challenge "abc"; text after the second bar is
  // ignored. Without a bar the whole text is the method and the challenge stays empty.
  const size_t bar = AuthInfo.find('|');
  const std::string method = Trim(AuthInfo.substr(0, bar));
  std::string challenge;
  if (bar != std::string::npos) {
    const size_t next = AuthInfo.find('|', bar + 1);
    challenge = Trim(AuthInfo.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1));
  }
  // A missing method name means 0, the plain password comparison.
  return LoginAuthenticate(Email, Password, IP, method.empty() ? 0 : AuthMethodByName(method), challenge);
}

// LastError is set ahead of each step to the code that step would fail with: 2 when the session is
// not a superuser's, 5 when the address has neither account nor owner. InitSessionOwner clears it
// on success.
bool SubstituteUser(const std::string& SessionID, const std::string& Email) {
  TGWSessionRef session = GetSessionObject(SessionID, false, false);
  if (!session) return false;
  TGWSessionObject& o = *session.Get();
  o.LastError = 2;
  if (!o.Super) return false;
  o.LastError = 5;
  const std::string address = Email.substr(0, kMaxAccountAddress);
  TUserSetting account;
  const bool hasAccount = GetAccountSetting(address, account);
  TOwnerParams params;
  std::string ownerID = GetOwnerParams(address, params, true);
  if (!hasAccount && ownerID.empty()) return false;
  o.LastError = 4;
  // The switch is one-way: with Super gone, a second SubstituteUser on this session is refused
  // with 2.
  o.Super = false;
  if (!hasAccount) account = TUserSetting();
  if (ownerID.empty()) CreateOwner(address, &o, ownerID, 0, std::string(), std::string());
  InitSessionOwner(o, ownerID, address, params, account);
  // An owner without an account gets no meetings. The check uses the address the session logged in
  // from.
  o.MeetingAllowed = hasAccount && CheckLoginAllowed(account, catMeeting,
                                                     DomainByIndex(account.Get(TUserSetting::TrueDomainIndex)),
                                                     o.IP, true);
  return true;
}

std::string CreateUser(const std::string& SessionID, const std::string& Email, uint32_t FolderSet) {
  TGWSessionRef session = GetSessionObject(SessionID, false, false);
  if (!session) return std::string();
  TGWSessionObject& o = *session.Get();
  o.LastError = 2;
  if (!o.Super) return std::string();
  // An address that already has an owner just gets its id back, and FolderSet is then not used.
  std::string ownerID = GetEmailOwnerID(Email, true);
  if (ownerID.empty()) {
    o.LastError = 4;
    // CreateOwner fills the id even on failure, so it is emptied here to let the caller see that.
    if (!CreateOwner(Email, &o, ownerID, FolderSet, std::string(), std::string())) ownerID.clear();
  }
  return ownerID;
}

bool LogoutUser(const std::string& SessionID) {
  TGWSessionRef session = GetSessionObject(SessionID, true, true);
  if (!session) return false;
  WriteLogLine(CurrentLogThreadId(), ltCalendar, kLogSystemSource,
               FormatAnsi(kSessionFinishedLog, {SessionID, session->Email}), 2, 0);
  // Any other holder of this object finds no group sessions in it from here on.
  session->GroupSessions.clear();
  return true;
}

bool BeginTransaction(const std::string& SessionID) {
  TGWSessionRef session = GetSessionObject(SessionID, false, false);
  return session && BeginSessionTransaction(*session.Get());
}

bool CommitTransaction(const std::string& SessionID) {
  TGWSessionRef session = GetSessionObject(SessionID, false, false);
  return session && CommitSessionTransaction(*session.Get(), false);
}

}  // namespace gs
