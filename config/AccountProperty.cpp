/*
 * Answers one API property of one account record by writing its value into the caller's buffer as
 * text, a single byte or an integer. GetAccountProperty checks the record size and builds a TQuery
 * for the one call; its Run selects the value by property id, and the Put functions do the writing
 * and report a buffer that is too small. Values come from the record, from files in the account's
 * folders, from server settings or from other subsystems and running services. Passwords are given
 * only when the API object carries the right, and that object also holds the groupware session
 * between login and logout.
 */
#include "config/AccountProperty.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "config/APIPropertyRows.h"
#include "config/ConfigServices.h"
#include "config/ProvisioningQuery.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitNames.h"

namespace gs {

namespace {

// A property id in a case label, checked against the table at compile time.
consteval int32_t Id(std::string_view name) { return APIPropertyId(name); }

// One flag for each thread: a thread that turns the password policy off for its own work leaves
// the other threads under it.
constinit thread_local bool tPasswordPolicyBypass = false;

// Of these files only roster.dat is looked for in the folder that IMAccountPath gives; the others
// are read from the account's mailbox folder.
constexpr const char* kResponderFile = "responder.dat";
constexpr const char* kNoRespondFile = "norespond.dat";
constexpr const char* kFTPSettingsFile = "ftp.dat";
constexpr const char* kRosterFile = "roster.dat";
constexpr const char* kFilterFile = "filter.dat";

// Year (not padded), month and day: "2016/01/28"; "" for a value that is no date.
std::string DateText(TDateTime value) {
  TDecodedDateTime d;
  if (!TryDecodeDateTime(value, d)) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%d/%02d/%02d", d.Year, d.Month, d.Day);
  return text;
}

// "2016-01-28 09:05".
std::string DateTimeText(TDateTime value) {
  TDecodedDateTime d;
  if (!TryDecodeDateTime(value, d)) return {};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", d.Year, d.Month, d.Day, d.Hour, d.Minute);
  return text;
}

// The day part of a date, cut toward zero: 42397.75 gives 42397.
int32_t WholeDays(TDateTime value) {
  // Converting a double outside the int32 range is undefined in C++, so such values, infinities
  // and NaN read as 0. The lower bound is one further out because -2147483648.5 still truncates
  // into the range.
  if (!std::isfinite(value) || value >= 2147483648.0 || value <= -2147483649.0) return 0;
  return static_cast<int32_t>(std::trunc(value));
}

std::string FileText(const std::string& folder, const char* name) {
  // Without a folder the bare name would be looked up in the current directory, so the answer is
  // empty text instead. The name is appended directly, so the folder has to end with a delimiter.
  return folder.empty() ? std::string() : LoadFileToString(folder + name, false, false, false);
}

// The record with the password field of its kind blanked.
TUserSetting WithoutPassword(const TUserSetting& account) {
  // Works on a copy, as the caller's record must keep its password.
  TUserSetting copy = account;
  // Each kind keeps its password in a field of its own variant, so the kind has to be known before
  // a field is blanked. A kind not listed here is copied unchanged; a new kind with a password
  // needs a case.
  switch (account.Get(TUserSetting::Attribute)) {
    case aaUser:
      copy.Set(UserFields::Password, "");
      break;
    case aaMailingList:
    case aaListServer:
    case aaGroup:
      copy.Set(ListFields::ModeratedPassword, "");
      break;
    case aaExecutable:
      copy.Set(ExecFields::ExecPass, "");
      break;
    case aaCatalog:
      copy.Set(CatalogFields::CatalogPassword, "");
      break;
    default:
      break;
  }
  return copy;
}

// The state of a single property query. It keeps references to the caller's record and length and
// borrows the other pointers, so it must not outlive the call that built it.
class TQuery {
public:
  TQuery(const TUserSetting& account, void* buffer, int32_t& length, const char* domain, TAPIObject* api)
      : A(account), FBuffer(buffer), FLength(length), FDomain(domain), FApi(api) {}

  // Gives the number of bytes written, or one of the API result codes when the value is not served
  // or does not fit.
  int32_t Run(int32_t id);

private:
  int32_t Text(const std::string& value) { return PutStringValue(value, FBuffer, FLength); }
  // An int argument would fit this overload and the next one equally well and not compile, which
  // is why masked values are cast to uint8_t before they come here.
  int32_t Byte(bool value) { return PutByteValue(value ? 1 : 0, FBuffer, FLength); }
  int32_t Byte(uint8_t value) { return PutByteValue(value, FBuffer, FLength); }
  // The width written is the caller's length, not a fixed four bytes; see PutIntegerValue.
  int32_t Number(int32_t value) { return PutIntegerValue(value, FBuffer, FLength); }
  // A password or password equivalent: only with the right.
  int32_t Secret(const std::string& value) { return MayReadPasswords() ? Text(value) : kAPINotServed; }
  // A query without an API object has no right at all. Account conditions query that way, so they
  // cannot compare passwords.
  bool MayReadPasswords() const { return FApi && FApi->PasswordRight; }

  template <typename Field>
  auto Get(Field field) const {
    return A.Get(field);
  }
  // The alias field holds the aliases joined by semicolons: "jo;john" gives "jo".
  std::string FirstAlias() const { return CutAtSemicolon(A.Get(TUserSetting::Alias)); }
  // First alias "@" the domain asked for; "" without one.
  std::string GivenAddress() const { return FDomain ? FirstAlias() + "@" + FDomain : std::string(); }
  // A std::string cannot be built from a null pointer, so a missing domain becomes empty text.
  std::string DomainArgument() const { return FDomain ? FDomain : ""; }
  // The record stores the domain index plus one, so a stored 3 means index 2.
  std::string RecordDomain() const {
    return ConfigAccounts().DomainByIndex(A.Get(TUserSetting::TrueDomainIndex) - 1);
  }
  std::string AccountAddress() const { return ConfigAccounts().AccountAddress(A); }
  std::string MailboxFolder() const { return ConfigAccounts().FullMailboxPath(A.Get(UserFields::MailBoxPath)); }
  // Fetched on first use and kept for the rest of the query. All tests of one case therefore see
  // the same settings, the shared pointer keeps them alive, and cases that need none do not ask
  // for them.
  const TPropertyQuerySettings& Settings() {
    if (!FSettings) FSettings = PropertyQuerySettings();
    return *FSettings;
  }
  bool Running(TServiceType service) { return ConfigServiceCalls().IsServiceRunning(service); }

  // The API's record of the domain asked for (the first domain for an unknown name).
  bool DomainRecord(TDomainConfig& config) {
    IConfigAccounts& accounts = ConfigAccounts();
    return accounts.LoadDomainConfigByIndex(accounts.DomainIndexOrDefault(DomainArgument()), config);
  }

  // The server-wide condition comes first; only when it holds and a domain was given is the
  // account's own access checked. Without a domain the server-wide answer stands alone.
  int32_t Support(bool first, TCheckAccountType service) {
    if (first && FDomain) return Byte(ConfigAccounts().CheckServiceAccess(A, FDomain, service));
    return Byte(first);
  }
  // Tells whether an administrator may change a service for the account. The test on the domain
  // runs last, after the server side allowed it and the domain record was loaded, so it does not
  // look at an unfilled record. Unlike the support values, no service has to be running.
  template <typename DomainSide>
  int32_t Editable(bool serverSide, DomainSide domainSide) {
    TDomainConfig config;
    return Byte(serverSide && DomainRecord(config) && domainSide(config));
  }

  int32_t IMState(const char* command);
  int32_t GroupwareOwnerValue(int32_t id);
  int32_t MailboxQuota();
  int32_t SIPRuleValue(int32_t id);
  int32_t SMSValue(int32_t id);
  int32_t SMSUserSettings();
  std::string ProvisioningPassword(const std::string& domain);
  int32_t XMPPData();
  int32_t SIPData();
  int32_t Backup();

  const TUserSetting& A;
  void* FBuffer;
  // The caller's own variable: it brings the buffer size in and takes the needed size out when the
  // value does not fit.
  int32_t& FLength;
  const char* FDomain;
  TAPIObject* FApi;
  std::shared_ptr<const TPropertyQuerySettings> FSettings;
};

int32_t TQuery::IMState(const char* command) {
  std::string reply;
  // When the call fails the state reads 0, so a stopped service shows the account as not logged in
  // and not available instead of failing the query.
  if (!ConfigServiceCalls().CallIMCommand(reply, command, AccountAddress())) return Byte(uint8_t{0});
  return Byte(static_cast<uint8_t>(AnsiToInt(reply)));
}

int32_t TQuery::GroupwareOwnerValue(int32_t id) {
  // The session id is stored in the API object, so without one there is nowhere to keep a session.
  if (!FApi) return kAPINotServed;
  int32_t result = kAPINotServed;
  // Agenda and reminders are read after the session was switched to the account's address; the
  // auto revision mode is read without that switch and through a different command. If login gives
  // no session, the result stays not served.
  if (GroupwareSessionLogin(GivenAddress(), *FApi, id != Id("u_gw_autorevisionmode"))) {
    std::string reply;
    const bool owner = id == Id("u_gw_autorevisionmode");
    ConfigServiceCalls().CallGroupWareCommand(reply, owner ? "getownerinfo" : "GetGroupList",
                                              {FApi->GroupwareSessionId});
    IConfigGroupware& groupware = ConfigGroupware();
    if (id == Id("u_gw_dailyagenda")) {
      result = Byte(AnsiToInt(groupware.FirstRowField(reply, "GrpDailyEvents")) == 1);
    } else if (id == Id("u_gw_reminders")) {
      // The stored field says that reminders are disabled, so it is inverted: 1 gives 0, and
      // another number gives 1.
      result = Byte(AnsiToInt(groupware.FirstRowField(reply, "GrpRemindersDisabled")) != 1);
    } else {
      result = Byte(AnsiToInt(groupware.FirstRowField(reply, "OwnAutoRevisionMode")) == 1);
    }
  }
  // Forced, so the id is dropped from the API object even when the server refuses the logout. A
  // session the object already held before this query ends here as well.
  GroupwareSessionLogout(*FApi, true);
  return result;
}

int32_t TQuery::MailboxQuota() {
  // This answer is empty text in place of a number: zero bytes are written and 0 is returned.
  if (FApi && FApi->Index == -1 && !FApi->Flag) return Text("");
  // The account's own limit counts when it is switched on, and also when no domain is given to
  // take a default from.
  if (Get(UserFields::MaxBox) || !FDomain) return Number(Get(UserFields::MaxBoxSize));
  // From here on the account has no limit of its own. The domain's default applies only if the
  // server uses such defaults: with UserMailbox at 50000 the quota reads 50000, with the setting
  // off or the domain record unreadable it reads 0.
  if (!Settings().DomainAccountDefaults) return Number(0);
  TDomainConfig config;
  return Number(DomainRecord(config) ? static_cast<int32_t>(config.Get(TDomainConfig::UserMailbox)) : 0);
}

int32_t TQuery::SIPRuleValue(int32_t id) {
  TSIPRule rule;
  // The rule is looked up by address, and without a domain there is none; the values below then
  // come from a freshly constructed rule.
  if (FDomain) ConfigVoIP().GetUserRule(GivenAddress(), rule);
  if (id == Id("u_sip_calltransferactive")) return Byte(rule.Active);
  if (id == Id("u_sip_calltransfertarget")) return Text(rule.ForwardTimeTarget);
  if (id == Id("u_sip_calltransfertime")) return Number(rule.ForwardTime);
  // What remains is u_sip_calltransfer, which gives the whole rule as XML.
  return Text(ConfigVoIP().GetUserXML(rule));
}

int32_t TQuery::SMSValue(int32_t id) {
  const TSMSUserInfo info = ConfigMessaging().SMSUserInfo(A, DomainArgument(), false);
  switch (id) {
    case Id("u_sms_sentlastmonth"):
      return Number(info.PrevSent);
    case Id("u_sms_sentthismonth"):
      return Number(info.Sent);
    case Id("u_sms_sendlimit"):
      return Number(info.MaxSend);
    case Id("u_sms_gatewayid"):
      return Text(info.ID);
    case Id("u_sms_expiredate"):
      return Text(DateText(info.Expire));
    default:  // u_smscontent
      // Only the content needs a domain; the five values above are answered without one.
      if (!FDomain) return kAPINotServed;
      return Text(info.SettingsFile.empty() ? std::string() : LoadFileToString(info.SettingsFile, false, false, false));
  }
}

int32_t TQuery::SMSUserSettings() {
  const TSMSUserInfo info = ConfigMessaging().SMSUserInfo(A, DomainArgument(), true);
  // Builds one line of name=value pairs joined by "&". Each value is encoded on its own, so an "&"
  // or "=" inside an id cannot be taken for the start of another pair.
  std::string text = "inherited=" + URLEncode(info.Inherited ? "T" : "F");
  text += "&gwid=" + URLEncode(info.IDNotGWChecked);
  // Zero stands for no expiry here and becomes an empty value; as a date it would read 1899/12/30.
  text += "&expire=" + URLEncode(info.Expire == 0 ? std::string() : DateText(info.Expire));
  text += "&maxsend=" + URLEncode(std::to_string(info.MaxSend));
  text += "&sent=" + URLEncode(std::to_string(info.Sent));
  text += "&prevsent=" + URLEncode(std::to_string(info.PrevSent));
  text += "&lastsentdate=" + URLEncode(DateTimeText(info.LastSentDate));
  return Text(text);
}

std::string TQuery::ProvisioningPassword(const std::string& domain) {
  // With these two modes and caching of external passwords switched off, the record's password
  // field is passed over and the single sign-on password is asked for. In the other cases the
  // stored password is used.
  const TAuthMode mode = Get(UserFields::AuthMode);
  if ((mode == amAD || mode == amDLL) && Settings().DontCacheExternalPasswords)
    return ConfigAccounts().SingleSignOnPassword(A, domain);
  return Get(UserFields::Password);
}

int32_t TQuery::XMPPData() {
  // Tested before anything else, because the text built below contains the account's password.
  if (!MayReadPasswords()) return kAPINotServed;
  const std::string domain = RecordDomain();
  if (ConfigPhoneSystem().IsJabberEnabled(domain)) {
    std::string reply;
    // The control service is asked first; when the call fails the same data is taken from the
    // phone system within this process.
    if (ConfigServiceCalls().CallControlCommand(reply, "getuxmppdata", AccountAddress())) return Text(reply);
    return Text(ConfigPhoneSystem().UXMPPData(AccountAddress()));
  }
  // Without Jabber for the domain the text is put together from the record itself, under the
  // primary name of the domain.
  return Text(XMPPProvisioningQuery("", FirstAlias(), ConfigAccounts().ResolveDomainAlias(domain),
                                    ProvisioningPassword(domain)));
}

int32_t TQuery::SIPData() {
  if (!MayReadPasswords()) return kAPINotServed;
  const std::string domain = RecordDomain();
  // Follows the same order as XMPPData: the control service, then this process, and the record
  // itself when SIP is not enabled for the domain.
  if (ConfigPhoneSystem().IsSIPEnabled(domain)) {
    std::string reply;
    if (ConfigServiceCalls().CallControlCommand(reply, "getusipdata", AccountAddress())) return Text(reply);
    return Text(ConfigPhoneSystem().USIPData(AccountAddress()));
  }
  // The provisioning text names the primary domain even when the record's domain is an alias,
  // while the password is still looked up under the record's own domain.
  const std::string primary = ConfigAccounts().ResolveDomainAlias(domain);
  return Text(SIPProvisioningQuery(primary, FirstAlias(), FirstAlias(), ProvisioningPassword(domain), primary,
                                   Settings().SIPPort, 1));
}

int32_t TQuery::Backup() {
  // Without the right the backup is not refused but packed from a copy with the password blanked,
  // so the caller still gets the rest of the record.
  const TUserSetting packed = MayReadPasswords() ? A : WithoutPassword(A);
  return Text(PackBufferToText(packed.Data(), TUserSetting::kSize));
}

// What a list's AddToSubject splits at: #255 when it holds one, else "|".
char AddToSubjectSeparator(const std::string& text) {
  // The wider separator lets a "|" be part of the text: "a|b", #255, "c" splits into "a|b" and
  // "c", while "a|c" without #255 splits into "a" and "c".
  return text.find('\xFF') != std::string::npos ? '\xFF' : '|';
}

int32_t TQuery::Run(int32_t id) {
  namespace U = UserFields;
  namespace L = ListFields;
  // Properties that share an id can have only one label, since a repeated case value does not
  // compile. Several labels on one return mean the same stored field under the names of different
  // account kinds.
  switch (id) {
    // ---- every kind of account
    case Id("u_type"):
      return Number(Get(TUserSetting::Attribute));
    case Id("u_blackwhitefilter"):
    case Id("g_blackwhitefilter"):
    case Id("m_blackwhitefilter"):
    case Id("l_blackwhitefilter"):
    case Id("e_blackwhitefilter"):
    case Id("n_blackwhitefilter"):
    case Id("t_blackwhitefilter"):
      return Number(Get(TUserSetting::BW));
    case Id("u_name"):
    case Id("g_name"):
    case Id("m_name"):
    case Id("l_name"):
    case Id("e_name"):
    case Id("r_name"):
    case Id("n_name"):
    case Id("t_name"):
      // The name field also carries the comment behind a semicolon: "Jo;Sales" gives "Jo" here and
      // "Sales" for u_comment.
      return Text(CutAtSemicolon(Get(TUserSetting::Name)));
    case Id("u_comment"):
    case Id("g_description"):
      return Text(GetToken(Get(TUserSetting::Name), 1, ';', true));
    case Id("u_alias"):
    case Id("m_alias"):
    case Id("l_alias"):
    case Id("e_alias"):
    case Id("r_alias"):
    case Id("n_alias"):
    case Id("t_alias"):
      // The complete list with its semicolons, unlike FirstAlias, which addresses are built from.
      return Text(Get(TUserSetting::Alias));
    case Id("u_aliaslist"):
      return Text(ConfigAccounts().AllAccountAliases(A));
    case Id("u_abqstatus"): {
      const char status = Get(TUserSetting::ABQstatus);
      // A zero byte means no status and must give empty text, not a text of one zero character.
      return Text(status == '\0' ? std::string() : std::string(1, status));
    }
    case Id("u_avscan"):
      // Only this bit of OtherAccess switches something on. The seven that follow switch a service
      // off when set, so a zero field means every one of those services is allowed. With 0x22,
      // u_sip and u_ftp read 0 and u_syncml reads 1.
      return Byte((Get(TUserSetting::OtherAccess) & 0x01) != 0);
    case Id("u_sip"):
      return Byte((Get(TUserSetting::OtherAccess) & 0x02) == 0);
    case Id("u_syncml"):
      return Byte((Get(TUserSetting::OtherAccess) & 0x04) == 0);
    case Id("u_activesync"):
      return Byte((Get(TUserSetting::OtherAccess) & 0x08) == 0);
    case Id("u_sms"):
      return Byte((Get(TUserSetting::OtherAccess) & 0x10) == 0);
    case Id("u_ftp"):
      return Byte((Get(TUserSetting::OtherAccess) & 0x20) == 0);
    case Id("u_webdav"):
      return Byte((Get(TUserSetting::OtherAccess) & 0x40) == 0);
    case Id("u_archive"):
      return Byte((Get(TUserSetting::OtherAccess) & 0x80) == 0);
    case Id("u_backup"):
      return Backup();

    // ---- user accounts (other kinds read whatever their variant holds there)
    case Id("u_mailbox"):
      // In a record of another kind this place belongs to different data, so the mailbox name is
      // given for users only.
      return Text(Get(TUserSetting::Attribute) == aaUser ? Get(U::MailBox) : std::string());
    case Id("u_login"):
      // The login name follows the server setting: the full primary address when logins need it,
      // else the mailbox name.
      return Text(Settings().LoginWithFullAddress ? ConfigAccounts().AccountPrimaryAddress(A) : Get(U::MailBox));
    case Id("u_emailalias"):
    case Id("u_phonealias"): {
      std::string names, phones;
      // Phone numbers are stored among the aliases; one call separates the two groups and the id
      // picks which one is returned.
      ConfigAccounts().SplitPhoneAliases(Get(TUserSetting::Alias), names, phones);
      return Text(id == Id("u_emailalias") ? names : phones);
    }
    case Id("u_accountdisabled"): {
      TUserState state = Get(U::AccountDisabled);
      TDomainConfig config;
      // The domain is consulted only for an account that is not disabled itself, so the account's
      // own state has priority. If the domain disables all its users, such an account reads 4.
      if (state == usNone &&
          ConfigAccounts().LoadDomainConfigByIndex(Get(TUserSetting::TrueDomainIndex) - 1, config) &&
          config.Get(TDomainConfig::DisableAllUsers))
        return Number(4);
      return Number(state);
    }
    case Id("u_accountvalid"):
      return Byte(Get(U::AccountValid));
    case Id("u_accountvalidtill"):
      // The same stored date is served twice: as a day number here and as year/month/day text by
      // the next case.
      return Number(WholeDays(Get(U::AccountValidTill)));
    case Id("u_accountvalidtill_date"):
      return Text(DateText(Get(U::AccountValidTill)));
    case Id("u_validityreport"):
      return Byte(Get(U::ValidityReport));
    case Id("u_validityreportdays"):
      // Two 16-bit numbers share this field: the report days in the low half and the inactivity
      // days in the high half. The value 0x001E0007 gives 7 here and 30 for u_inactivefor.
      return Number(Get(U::ValidityReportDays_InactiveFor) & 0xFFFF);
    case Id("u_inactivefor"):
      // Shifted as unsigned, so a set top bit is not dragged along: 0x80010000 gives 32769 and not
      // -32767.
      return Number(static_cast<int32_t>(static_cast<uint32_t>(Get(U::ValidityReportDays_InactiveFor)) >> 16));
    case Id("u_authmode"):
      return Number(Get(U::AuthMode));
    case Id("u_accounttype"):
      return Number(Get(U::AccountType));
    case Id("u_imapmailbox"):
      return Text(Get(U::IMAPMailbox));
    case Id("u_maxmessagesize"):
      return Number(static_cast<int32_t>(Get(U::MaxMessageSize)));
    case Id("u_etrn"):
      return Byte(Get(U::ETRN));
    case Id("u_deleteexpire"):
      return Byte(Get(U::DeleteExpire));
    case Id("u_null"):
      return Byte(Get(U::NULL_));
    case Id("u_password"):
      return Secret(ConfigAccounts().DisplayedAccountPassword(A));
    case Id("u_authmodevalue"):
      return Text(Get(U::AuthModeValue));
    case Id("u_domainadmin"):
      // Domain and gateway administrator are two values of one field, so at most one of the two
      // properties reads 1.
      return Byte(Get(U::DomainAdminType) == 1);
    case Id("u_gatewayadmin"):
      return Byte(Get(U::DomainAdminType) == 2);
    case Id("u_mailboxpath"):
      // Unlike the other text values this one ends at the first zero byte, so anything stored
      // behind it is not returned.
      return PutStringValue(Get(U::MailBoxPath), FBuffer, FLength, true);
    case Id("u_fullmailboxpath"): {
      const std::string path = ConfigAccounts().AccountMailboxPath(A, "");
      // An account without a mailbox path answers the text "-1", which callers can tell from an
      // empty answer.
      return Text(path.empty() ? "-1" : path);
    }
    case Id("u_admin"):
      return Byte(Get(U::Admin));
    case Id("u_maxbox"):
      return Byte(Get(U::MaxBox));
    case Id("u_maxboxsize"):
      return Number(Get(U::MaxBoxSize));
    case Id("u_respond"):
      // The responder mode takes the two low bits and the period the bits above them: 30 gives
      // mode 2 here and period 7 for u_respondperiod.
      return Number(Get(U::Respond) & 3);
    case Id("u_respondperiod"):
      return Number(Get(U::Respond) >> 2);
    case Id("u_respondonlyiftome"):
      return Byte(Get(U::RespondOnlyIfToMe));
    case Id("u_useremoteaddress"):
      return Byte(Get(U::UseRemoteAddress));
    case Id("u_localdomain"):
      // Bit 0x01 grants when set; the service bits after it deny when set. A value of 0x06
      // therefore gives 0 for u_localdomain, u_smtp and u_pop3imap, and 1 for u_im.
      return Byte((Get(U::ServicesAccess) & 0x01) != 0);
    case Id("u_smtp"):
      return Byte((Get(U::ServicesAccess) & 0x02) == 0);
    case Id("u_pop3imap"):
      return Byte((Get(U::ServicesAccess) & 0x04) == 0);
    case Id("u_im"):
      return Byte((Get(U::ServicesAccess) & 0x08) == 0);
    case Id("u_webmail"):
      return Byte((Get(U::ServicesAccess) & 0x10) == 0);
    case Id("u_as"):
      return Byte((Get(U::ServicesAccess) & 0x20) == 0);
    case Id("u_gw"):
      return Byte((Get(U::ServicesAccess) & 0x40) == 0);
    case Id("u_quarantine"):  // and u_cr
      return Byte((Get(U::ServicesAccess) & 0x80) == 0);
    case Id("u_client_connector"):
      // These four bits deny as well: a clear bit means the client may be used.
      return Byte((Get(U::UserFlags) & 0x0001) == 0);
    case Id("u_client_desktop"):
      return Byte((Get(U::UserFlags) & 0x0002) == 0);
    case Id("u_meeting"):
      return Byte((Get(U::UserFlags) & 0x0004) == 0);
    case Id("u_cisco"):
      return Byte((Get(U::UserFlags) & 0x0008) == 0);
    case Id("u_nomaillist"):
      // The exclusion and copy flags from here to u_donotforwardspam are read as they stand, 1 for
      // a set bit.
      return Byte((Get(U::ExcludeFlags) & 0x01) != 0);
    case Id("u_excludefromgal"):
      return Byte((Get(U::ExcludeFlags) & 0x02) != 0);
    case Id("u_excludefromsharedroster"):
      return Byte((Get(U::ExcludeFlags) & 0x04) != 0);
    case Id("u_excludefromdirectoryservicesync"):
      return Byte((Get(U::ExcludeFlags) & 0x08) != 0);
    case Id("u_mailinusecf"):
      return Byte((Get(U::CopiesFlags) & 0x01) != 0);
    case Id("u_mailoutusecf"):
      return Byte((Get(U::CopiesFlags) & 0x02) != 0);
    case Id("u_donotforwardspam"):
      return Byte((Get(U::CopiesFlags) & 0x04) != 0);
    case Id("u_forwardto"):
      return Text(Get(U::ForwardTo));
    case Id("u_respondwith"):
      // One field holds the responder text and its period as "text;from-to": "hello;A-B" gives
      // "hello", then "A" and "B" for the two limits. A "-" within the first limit would end it
      // early.
      return Text(GetToken(Get(U::RespondWithValidity), 0, ';'));
    case Id("u_respondbetweenfrom"):
      return Text(GetToken(GetToken(Get(U::RespondWithValidity), 1, ';'), 0, '-'));
    case Id("u_respondbetweento"):
      return Text(GetToken(GetToken(Get(U::RespondWithValidity), 1, ';'), 1, '-'));
    case Id("u_alternateemail"):
      return Text(Get(U::AlternateEmail));
    case Id("u_mailin"):
      return Text(Get(U::MailIn));
    case Id("u_mailout"):
      return Text(Get(U::MailOut));
    case Id("u_validreport"):
      return Text(Get(U::ValidReport));
    case Id("u_deleteolder"):
      return Byte(Get(U::DeleteOlder));
    case Id("u_deleteolderdays"):
      return Number(Get(U::DeleteOlderDays));
    case Id("u_forwardolder"):
      return Byte(Get(U::ForwardOlder));
    case Id("u_forwardolderdays"):
      return Number(Get(U::ForwardOlderDays));
    case Id("u_forwardolderto"):
      return Text(Get(U::ForwardOlderTo));
    case Id("u_remoteaddress"):
      return Text(Get(U::RemoteAddress));
    case Id("u_megabytesendlimit"):
      return Number(Get(U::MBLimit));
    case Id("u_numbersendlimit"):
      // The limit is stored in two 16-bit halves: a high half of 1 and a low half of 34464 give
      // 65536 + 34464 = 100000. The high half is widened to unsigned first, so the shift cannot
      // overflow a signed int.
      return Number(static_cast<int32_t>(static_cast<uint32_t>(Get(TUserSetting::NumberLimitHi)) << 16 |
                                         Get(TUserSetting::NumberLimitLo)));
    case Id("u_inboxcountlimit"):
      return Number(Get(U::InboxCountLimit));
    case Id("u_xenvelopeto"):
      return Byte(Get(U::XEnvelopeTo));
    case Id("u_replyfrom"):
      return Text(Get(U::ReplyFrom));
    case Id("u_spamadmin"):
      return Byte(Get(U::SpamAdmin));
    case Id("u_spamfolder"):
      return Number(Get(U::SpamFolder));
    case Id("u_quarantinereports"):
      return Number(Get(U::ReportMode));

    // ---- files beside the mailbox
    case Id("u_respondercontent"):
      return Text(FileText(MailboxFolder(), kResponderFile));
    case Id("u_norespondfor"):
      return Text(FileText(MailboxFolder(), kNoRespondFile));
    case Id("u_ftp_usersettings"):
      // The mailbox folder as the other files find it, not the mail root and
      // the stored path joined unchecked.
      return Text(FileText(MailboxFolder(), kFTPSettingsFile));
    case Id("u_im_roster_contents"):
      // The roster lies in a separate folder, derived from the same stored mailbox path.
      return Text(FileText(ConfigMessaging().IMAccountPath(Get(U::MailBoxPath)), kRosterFile));
    case Id("u_rulescontentxml"): {
      // The folder is looked up with the address the caller asked for, which needs a domain.
      if (!FDomain) return kAPINotServed;
      const std::string rules = FileText(ConfigAccounts().AccountMailboxPath(A, GivenAddress()), kFilterFile);
      return Text(ConfigMailFlow().RulesTextToXML(rules));
    }
    case Id("g_listfile_contents"):
    case Id("m_listfile_contents"):
    case Id("s_organizersfile_contents"):
    case Id("l_listfile_contents"): {
      // The four kinds share one lookup for the member file. An empty name answers empty text
      // without touching the disk.
      const std::string file = ConfigAccounts().GroupMemberFile(A);
      return Text(file.empty() ? std::string() : LoadFileToString(file, false, false, false));
    }

    // ---- values of other services
    case Id("u_sip_online"):
      return IMState("SIPUserLogged");
    case Id("u_sip_available"):
      return IMState("SIPUserAvailable");
    case Id("u_im_online"):
      return IMState("SIMUserLogged");
    case Id("u_groups"):
      return Text(ConfigAccounts().MemberOfGroups(AccountAddress()));
    case Id("u_groupslist"):
      return Text(AccountGroupAliases(AccountAddress()));
    case Id("u_blocked"):
      return Byte(ConfigAccounts().LoginBlocked(A));
    case Id("u_passwordexpired"):
      return Byte(ConfigAccounts().PasswordExpired(A));
    case Id("u_pass_policy_temporary_disable"):
      // Not a value of the account: it reports the flag of the calling thread.
      return Byte(PasswordPolicyBypass());
    case Id("u_gw_dailyagenda"):
    case Id("u_gw_reminders"):
    case Id("u_gw_autorevisionmode"):
      return GroupwareOwnerValue(id);
    case Id("u_mailboxsize"): {
      // The same empty answer as for the quota, but here the object's Flag plays no part.
      if (FApi && FApi->Index == -1) return Text("");
      int64_t size = 0;
      if (!ConfigAccounts().DirectoryStats(MailboxFolder(), size)) size = 0;
      // The size in bytes is given in whole kilobytes, rounded down: 1535 gives 1 and 1023 gives
      // 0. A folder that cannot be measured counts as 0.
      return Number(static_cast<int32_t>(size / 1024));
    }
    case Id("u_mailboxquota"):
      return MailboxQuota();
    case Id("u_sip_calltransfer"):
    case Id("u_sip_calltransferactive"):
    case Id("u_sip_calltransfertarget"):
    case Id("u_sip_calltransfertime"):
      return SIPRuleValue(id);
    case Id("u_sms_sentlastmonth"):
    case Id("u_sms_sentthismonth"):
    case Id("u_smscontent"):
    case Id("u_sms_sendlimit"):
    case Id("u_sms_gatewayid"):
    case Id("u_sms_expiredate"):
      return SMSValue(id);
    case Id("u_sms_usersettings"):
      return SMSUserSettings();
    case Id("u_xmpp_support_data"):
      return Text(ConfigPhoneSystem().IsJabberEnabled(RecordDomain())
                      ? "history_supported=0&filetransfer_supported=0"
                      : "history_supported=1&filetransfer_supported=1");
    case Id("u_xmpp_data"):
      return XMPPData();
    case Id("u_sip_data"):
      return SIPData();

    // ---- services available to the account
    case Id("u_quarantinesupport"): {
      // Works like Support, but the second question goes to content security, which decides for
      // the recipient address. It is asked only when the server side holds and a domain is known.
      const bool first = Settings().AntispamEnabled && Settings().QuarantineEnabled && Running(stSMTP);
      if (first && FDomain) return Byte(ConfigContentSecurity().IsAntispamForRecipient(GivenAddress(), A));
      return Byte(first);
    }
    case Id("u_assupport"): {
      const bool first = Settings().AntispamEnabled && Running(stSMTP);
      if (first && FDomain) return Byte(ConfigContentSecurity().RecipientAntispamEnabled(GivenAddress(), A));
      return Byte(first);
    }
    case Id("u_avsupport"):
      // One of the three services is enough here, because "or" joins them; meetings below need
      // both of theirs running.
      return Support(
          Settings().AntivirusEnabled && (Running(stSMTP) || Running(stPOP3) || Running(stCalendar)), catAV);
    case Id("u_sipsupport"):
      return Support(Settings().SIPEnabled && Running(stIM), catSIP);
    case Id("u_imsupport"):
      // The setting is a negative one, so it is inverted before it is combined with the service
      // state.
      return Support(!Settings().IMDisabled && Running(stIM), catIM);
    case Id("u_gwsupport"):
    case Id("u_sharingavailable"):
      // A groupware mode of 1 counts as switched off, both here and for u_gweditable.
      return Support(Settings().GroupwareMode != 1 && Running(stCalendar), catGW);
    case Id("u_syncmlsupport"):
      return Support(Settings().SyncMLEnabled && Running(stControl), catSyncML);
    case Id("u_archivesupport"):
      return Support(Settings().ArchiveEnabled && (Running(stSMTP) || Running(stPOP3)), catArchive);
    case Id("u_meetingsupport"):
      return Support(Settings().MeetingEnabled && Running(stCalendar) && Running(stIM), catMeeting);
    case Id("u_ciscosupport"):
      // There is no server setting in this test; it depends on the two services and the account's
      // access.
      return Support(Running(stIMAP) && Running(stIM), catCISCO);
    case Id("u_ftpsupport"):
      return Support(Settings().FTPEnabled && Running(stControl), catFTP);
    case Id("u_smssupport"):
      return Support(Settings().SMSEnabled && Running(stControl), catSMS);
    case Id("u_activesyncsupport"):
      return Support(Settings().ActiveSyncEnabled && Running(stControl), catActiveSync);
    case Id("u_webdavsupport"):
      return Support(Settings().WebDAVEnabled && Running(stControl), catWebDAV);
    case Id("u_spamfoldersupport"): {
      const TSpamFoldermode mode = Get(U::SpamFolder);
      // No domain or access check is made: the account's own folder mode decides, once antispam is
      // enabled and SMTP runs.
      return Byte(Settings().AntispamEnabled && Running(stSMTP) && (mode == sfmDefault || mode == sfmFolder));
    }

    // ---- editable by the account's administrator
    case Id("u_quarantineeditable"):
      return Editable(Settings().AntispamEnabled && Settings().QuarantineEnabled,
                      [](const TDomainConfig& d) { return d.Get(TDomainConfig::CR); });
    case Id("u_aseditable"):
      return Editable(Settings().AntispamEnabled, [](const TDomainConfig& d) { return d.Get(TDomainConfig::AS_); });
    case Id("u_sipeditable"):
      // In the domain record a set bit allows, the reverse of the account's OtherAccess: 0x02 set
      // in the domain makes u_sipeditable 1, while 0x02 set in the account makes u_sip 0. Take
      // care not to copy a test from one group to the other.
      return Editable(Settings().SIPEnabled,
                      [](const TDomainConfig& d) { return (d.Get(TDomainConfig::OtherAccess) & 0x02) != 0; });
    case Id("u_aveditable"):
      return Editable(Settings().AntivirusEnabled,
                      [](const TDomainConfig& d) { return (d.Get(TDomainConfig::OtherAccess) & 0x01) != 0; });
    case Id("u_imeditable"):
      return Editable(!Settings().IMDisabled, [](const TDomainConfig& d) { return d.Get(TDomainConfig::IM); });
    case Id("u_gweditable"):
      return Editable(Settings().GroupwareMode != 1, [](const TDomainConfig& d) { return d.Get(TDomainConfig::GW); });
    case Id("u_syncmleditable"):
      return Editable(Settings().SyncMLEnabled,
                      [](const TDomainConfig& d) { return (d.Get(TDomainConfig::OtherAccess) & 0x04) != 0; });
    case Id("u_ftpeditable"):
      return Editable(Settings().FTPEnabled,
                      [](const TDomainConfig& d) { return (d.Get(TDomainConfig::OtherAccess) & 0x20) != 0; });
    case Id("u_smseditable"):
      return Editable(Settings().SMSEnabled,
                      [](const TDomainConfig& d) { return (d.Get(TDomainConfig::OtherAccess) & 0x10) != 0; });
    case Id("u_activesynceditable"):
      return Editable(Settings().ActiveSyncEnabled,
                      [](const TDomainConfig& d) { return (d.Get(TDomainConfig::OtherAccess) & 0x08) != 0; });
    case Id("u_webdaveditable"):
      return Editable(Settings().WebDAVEnabled,
                      [](const TDomainConfig& d) { return (d.Get(TDomainConfig::OtherAccess) & 0x40) != 0; });
    case Id("u_archiveeditable"):
      return Editable(Settings().ArchiveEnabled,
                      [](const TDomainConfig& d) { return (d.Get(TDomainConfig::OtherAccess) & 0x80) != 0; });
    case Id("u_meetingeditable"):
      // This flag is the exception among the editable values: a set bit forbids.
      return Editable(Settings().MeetingEnabled,
                      [](const TDomainConfig& d) { return (d.Get(TDomainConfig::Flags) & 0x0004) == 0; });
    case Id("u_ciscoeditable"):
      // Goes to the phone system directly and loads no domain record; without a domain it asks
      // with empty text.
      return Byte(ConfigPhoneSystem().IsIntegrationEnabled(DomainArgument()));

    // ---- mailing lists, list servers and groups
    case Id("m_owneraddress"):
    case Id("l_owneraddress"):
      return Text(Get(L::OwnerAddress));
    case Id("m_copytoowner"):
      return Byte(Get(L::CopyToOwner));
    case Id("l_digestconfirmed"):
    case Id("m_digestconfirmed"):
      return Number(Get(L::DigestConfirmed));
    case Id("g_listfile"):
    case Id("m_listfile"):
    case Id("l_listfile"):
      // The field is a composite split at semicolons: the file name comes first, then the
      // subscriber setting, then a second group that only m_odbc uses.
      return Text(CutAtSemicolon(Get(L::MailingListFile)));
    case Id("m_allowsubscribers"):
      return Text(GetToken(Get(L::MailingListFile), 1, ';'));
    case Id("m_odbc"): {
      const std::string file = Get(L::MailingListFile);
      // The first and third parts are comma lists of their own, each cut at 255 characters before
      // it is split.
      const std::string a = GetToken(file, 0, ';').substr(0, 255), c = GetToken(file, 2, ';').substr(0, 255);
      // Three items of each list are joined into six: "a1,a2,a3,q;s;c1,c2,c3" gives
      // "a1;a2;a3;c1;c2;c3". The item "q" is left out here and served by m_sql.
      const std::string value = GetToken(a, 0, ',') + ";" + GetToken(a, 1, ',') + ";" + GetToken(a, 2, ',') + ";" +
                                GetToken(c, 0, ',') + ";" + GetToken(c, 1, ',') + ";" + GetToken(c, 2, ',');
      return Text(value.substr(0, 255));
    }
    case Id("m_sql"): {
      // The statement follows the third comma of the first part. Since a semicolon would end that
      // part, it is stored as "|" and turned back below: "x,y,z,a|b" gives "a;b".
      std::string sql = Trim(GetToken(GetToken(Get(L::MailingListFile), 0, ';').substr(0, 255), 3, ',', true));
      for (char& ch : sql)
        if (ch == '|') ch = ';';
      return Text(sql.substr(0, 255));
    }
    case Id("m_listserver"):
      return Byte(Get(L::ListServer));
    case Id("m_sendtosender"):
      return Byte(Get(L::SendToSender));
    case Id("m_sublistfile"):
      // This field is a pair too: the subscription file in front of the semicolon and the leave
      // file behind it.
      return Text(CutAtSemicolon(Get(L::SubListFile)));
    case Id("m_leavefile"):
      return Text(GetToken(Get(L::SubListFile), 1, ';'));
    case Id("l_sendalllists"):
    case Id("m_sendalllists"):
      return Number(Get(L::SendAllLists));
    case Id("m_headerfile"):
      return Text(Get(L::HeaderFile));
    case Id("m_footerfile"):
      return Text(Get(L::FooterFile));
    case Id("l_moderated"):
    case Id("g_moderated"):
    case Id("m_moderated"):
      // Two stored flags become one value, and moderation by the server wins: 2 when it is set,
      // whatever the other says, else 1 or 0.
      return Number(Get(L::ServerModerated) ? 2 : Get(L::Moderated) ? 1 : 0);
    case Id("m_notifyjoin"):
      // Two notification bits in one byte. The second is shifted down so that both read 0 or 1: a
      // stored 2 gives 0 for joining and 1 for leaving.
      return Byte(static_cast<uint8_t>(Get(L::ListNotify) & 1));
    case Id("m_notifyleave"):
      return Byte(static_cast<uint8_t>((Get(L::ListNotify) & 2) >> 1));
    case Id("l_moderatedpassword"):
    case Id("g_moderatedpassword"):
    case Id("m_moderatedpassword"):
      return Secret(Get(L::ModeratedPassword));
    case Id("m_denyexpnlist"):
      return Byte(Get(L::DenyEXPNList));
    case Id("l_maxlist"):
    case Id("m_maxlist"):  // 1700, also d_toptexthtmlfile's id
      return Byte(Get(L::MaxList));
    case Id("m_maxlistsize"):
      return Number(Get(L::MaxListSize));
    case Id("m_setvalue"):
      return Number(Get(L::SetValue));
    case Id("m_headervalue"):
      return Text(Get(L::HeaderValue));
    case Id("m_helpfile"):
      return Text(Get(L::HelpFile));
    case Id("m_membersonly"):
      return Byte(Get(L::MembersOnly));
    case Id("m_setsender"):
      return Number(Get(L::SetSender));
    case Id("m_valuemode"):
      return Number(Get(L::ValueMode));
    case Id("m_addtosubject"):
    case Id("m_addtoheader"): {
      const std::string value = Get(L::AddToSubject);
      // The same text holds both additions, the subject's in front of the separator and the
      // header's behind it.
      return Text(GetToken(value, id == Id("m_addtosubject") ? 0 : 1, AddToSubjectSeparator(value)));
    }
    case Id("m_joinr"):
      return Byte(Get(L::JoinR));
    case Id("m_leaver"):
      return Byte(Get(L::LeaveR));
    case Id("g_deliverexternally"):
    case Id("m_listsr"):
    case Id("m_deliverexternally"):
      // One stored flag answers for the list command right and for external delivery, so a change
      // to it shows under all three names.
      return Byte(Get(L::ListsR));
    case Id("m_whichr"):
      return Byte(Get(L::WhichR));
    case Id("m_reviewr"):
      return Byte(Get(L::ReviewR));
    case Id("m_listsubject"):
    case Id("l_listsubject"):
      return Byte(Get(L::ListSubject));
    case Id("m_listsender"):
    case Id("l_listsender"):
      return Number(Get(L::ListSender));
    case Id("m_separateto"):
      return Byte(Get(L::SeparateTo));
    case Id("m_removedead"):
      return Byte(Get(L::RemoveDeadAddresses));
    case Id("m_editsentdate"):
      return Byte(Get(L::EditSentDate));
    case Id("m_listbatch"):
    case Id("g_listbatch"):
      return Number(static_cast<int32_t>(Get(L::ListBatch)));
    case Id("m_personalized"):
      // The bits differ in sense: 0x01 and 0x10 switch on, while 0x02, 0x04 and 0x08 switch off. A
      // value of 0x12 gives m_personalized 0, m_blr 0, m_wlr 1, m_vacationr 1 and m_ldapsync 1.
      return Byte((Get(L::Personalized) & 0x01) != 0);
    case Id("m_blr"):
      return Byte((Get(L::Personalized) & 0x02) == 0);
    case Id("m_wlr"):
      return Byte((Get(L::Personalized) & 0x04) == 0);
    case Id("m_vacationr"):
      return Byte((Get(L::Personalized) & 0x08) == 0);
    case Id("m_ldapsync"):
      return Byte((Get(L::Personalized) & 0x10) != 0);
    case Id("m_checkmailbox"):
    case Id("g_checkmailbox"):
      return Byte(Get(L::CheckMailbox));
    case Id("m_defaultrights"):
      return Number(Get(L::DefaultRights));
    case Id("g_groupwaredefaultrights"):
    case Id("m_groupwaredefaultrights"):
      // Always a text of exactly one character, whatever the stored byte is; u_abqstatus treats
      // zero differently.
      return Text(std::string(1, Get(L::GroupwareRightsDefault)));
    case Id("m_maxmembers"):
      return Number(Get(L::MaxMembers));
    case Id("g_spamfolder"):
      return Number(Get(L::GSpamFolder));
    case Id("g_groupwareshared"):
      // The seven groupware bits all switch on when set: 0x03 gives 1 for g_groupwareshared and
      // g_groupwaremembers and 0 for the others.
      return Byte((Get(L::GroupwareFlags) & 0x01) != 0);
    case Id("g_groupwaremembers"):
      return Byte((Get(L::GroupwareFlags) & 0x02) != 0);
    case Id("g_groupwaremaildelivery"):
      return Byte((Get(L::GroupwareFlags) & 0x04) != 0);
    case Id("g_groupwaregaldontexpandmailinglist"):
      return Byte((Get(L::GroupwareFlags) & 0x08) != 0);
    case Id("g_groupwareallowgalexport"):
      return Byte((Get(L::GroupwareFlags) & 0x10) != 0);
    case Id("g_groupwarehab"):
      return Byte((Get(L::GroupwareFlags) & 0x20) != 0);
    case Id("g_groupwaredl"):
      return Byte((Get(L::GroupwareFlags) & 0x40) != 0);
    case Id("g_groupwarehabfolder"):
      return Text(Get(L::HABFoldername));
    case Id("g_as"):
    case Id("m_as"):
      // Lists and groups use the same bits as users for antispam and quarantine, and here too a
      // set bit denies.
      return Byte((Get(L::ServicesAccess) & 0x20) == 0);
    case Id("g_cr"):
    case Id("m_cr"):
      return Byte((Get(L::ServicesAccess) & 0x80) == 0);

    // ---- executables
    case Id("e_application"):
      return Text(Get(ExecFields::Application));
    case Id("e_parameters"):
      return Text(Get(ExecFields::Parameters));
    case Id("e_execforwardcopy"):
      return Text(Get(ExecFields::ExecForwardCopy));
    case Id("e_exectype"):
      return Number(Get(ExecFields::ExecType));
    case Id("e_execpass"):
      return Secret(Get(ExecFields::ExecPass));

    // ---- notifications
    case Id("n_notifyto"):
      return Text(Get(NotifyFields::MailAddress));
    case Id("n_intosubject"):
      return Byte(Get(NotifyFields::SMSIntoSubject));
    case Id("n_size"):
      return Number(Get(NotifyFields::Size));
    case Id("n_sendto"):
      return Byte(Get(NotifyFields::SendTo));
    case Id("n_sendfrom"):
      return Byte(Get(NotifyFields::SendFrom));
    case Id("n_sendsubject"):
      return Byte(Get(NotifyFields::SendSubject));
    case Id("n_sendbody"):
      return Byte(Get(NotifyFields::SendBody));
    case Id("n_senddatetime"):
      return Byte(Get(NotifyFields::SendDateTime));
    case Id("n_send"):
      return Byte(Get(NotifyFields::FilterSend));
    case Id("n_filtertype"):
      return Number(Get(NotifyFields::FilterType));
    case Id("n_forwardcopy"):
      return Text(Get(NotifyFields::SMSForwardCopy));
    case Id("n_sender"):
      return Number(Get(NotifyFields::SMSSender));
    case Id("n_count"):
      return Number(Get(NotifyFields::SMSCount));
    case Id("n_filterfile"):
      return Text(Get(NotifyFields::SMSFilterFile));
    case Id("n_imnotification"):
      return Byte(Get(NotifyFields::IMNotify));
    case Id("n_subject"):
      return Text(Get(NotifyFields::SMSSubject));
    case Id("n_body"):
      return Text(Get(NotifyFields::SMSBody));
    case Id("n_file"):
      return Text(Get(NotifyFields::SMSFile));
    case Id("n_from"):
      return Text(Get(NotifyFields::SMSFrom));

    // ---- static routes
    case Id("r_activity"):
      return Number(Get(RouteFields::Activity));
    case Id("r_activityvalue"):
      return Text(Get(RouteFields::ActivityValue));
    case Id("r_filterfile"):
      return Text(Get(RouteFields::FilterFile));
    case Id("r_externalfilter"):
      return Number(Get(RouteFields::ExternalFilter));
    case Id("r_externalfilterfile"):
      return Text(Get(RouteFields::ExternalFilterFile));
    case Id("r_externaldomain"):
      return Byte(Get(RouteFields::ExternalDomain));
    case Id("r_saveto"):
      return Text(Get(RouteFields::SaveTo));
    case Id("r_externalfiltertype"):
      return Number(Get(RouteFields::ExternalFilterType));

    // ---- catalogs
    case Id("t_catalogfile"):
      return Text(Get(CatalogFields::CatalogFile));
    case Id("t_catalogsender"):
      return Number(Get(CatalogFields::CatalogSender));
    case Id("t_catalogget"):
      return Byte(Get(CatalogFields::CatalogGet));
    case Id("t_catalogdir"):
      return Byte(Get(CatalogFields::CatalogDir));
    case Id("t_catalogsubject"):
      return Byte(Get(CatalogFields::CatalogSubject));
    case Id("t_catalogpass"):
      return Secret(Get(CatalogFields::CatalogPassword));
    case Id("t_catalogsendto"):
      return Byte(Get(CatalogFields::CatalogSendTo));

    // ---- resources
    case Id("s_type"):
      return Number(Get(ResourceFields::ResourceType));
    case Id("s_unavailable"):
      return Byte(Get(ResourceFields::ResourceUnavailable));
    case Id("s_allowconflicts"):
      return Byte(Get(ResourceFields::ResourceAllowConflicts));
    case Id("s_manager"):
      return Text(Get(ResourceFields::ResourceManagers));
    case Id("s_organizersfile"):
      return Text(Get(ResourceFields::ResourceOrganizersFile));
    case Id("s_notificationtomanager"):
      return Byte(Get(ResourceFields::ResourceNotificationToManager));

    default:
      // An id without a case ends here with the buffer and the length left as they were.
      return kAPINotServed;
  }
}

}  // namespace

// Writes the bytes without a closing zero and returns their count, so a five-character text fits a
// buffer of five.
int32_t PutStringValue(const std::string& text, void* buffer, int32_t& length, bool cutAtZero) {
  // Without a zero byte find gives npos, the largest size_t, and the minimum is then the whole
  // text.
  const size_t size = cutAtZero ? std::min(text.size(), text.find('\0')) : text.size();
  // A negative length counts as an empty buffer. Empty text succeeds in any case, even with no
  // buffer at all.
  if (size > static_cast<size_t>(std::max(length, 0)) || (size > 0 && !buffer)) {
    // Tells the caller how much room is needed: "hello" with a length of 3 sets the length to 5,
    // and a second call with that size succeeds.
    length = static_cast<int32_t>(std::min<size_t>(size, INT32_MAX));
    return kAPIBufferTooSmall;
  }
  if (size > 0) std::memcpy(buffer, text.data(), size);
  return static_cast<int32_t>(size);
}

int32_t PutByteValue(uint8_t value, void* buffer, int32_t& length) {
  // A larger buffer is fine: one byte is written, and the length stays as the caller gave it.
  if (length < 1 || !buffer) {
    length = 1;
    return kAPIBufferTooSmall;
  }
  *static_cast<uint8_t*>(buffer) = value;
  return 1;
}

int32_t PutIntegerValue(int32_t value, void* buffer, int32_t& length) {
  // The caller's length selects the width, from one to eight bytes, and a larger one is lowered to
  // 8 in the caller's variable. An account condition passes 255, gets eight bytes and uses the
  // first four.
  if (length > 8) length = 8;
  if (length < 1 || !buffer) {
    length = 1;
    return kAPIBufferTooSmall;
  }
  // Every width writes all of its bytes: the value sign-extended to 64 bits,
  // cut to the width.
  const uint64_t wide = static_cast<uint64_t>(static_cast<int64_t>(value));
  uint8_t* out = static_cast<uint8_t*>(buffer);
  // The lowest byte goes first on every platform. The value -2 in four bytes is FE FF FF FF, and
  // 300 in one byte is cut to 44, so a caller must offer enough width for its value.
  for (int32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(wide >> (8 * i));
  return length;
}

int32_t GetAccountProperty(const TUserSetting& account, int32_t recordSize, int32_t id, void* buffer,
                           int32_t& length, const char* domain, TAPIObject* api) {
  // The fields are read at places in a full record, so a caller with a shorter one is refused
  // before anything is read. The length is not changed in this case.
  if (recordSize < static_cast<int32_t>(TUserSetting::kSize)) return kAPIBufferTooSmall;
  return TQuery(account, buffer, length, domain, api).Run(id);
}

bool GroupwareSessionLogin(const std::string& address, TAPIObject& api, bool substitute) {
  // A session already held is reused as it is: there is no new login and no switch to the address,
  // so the address matters only for a session opened here.
  if (api.GroupwareSessionId.empty()) {
    const std::shared_ptr<const TPropertyQuerySettings> settings = PropertyQuerySettings();
    std::string session;
    if (ConfigServiceCalls().CallGroupWareCommand(session, "LoginUser",
                                                  {settings->GroupwareAdminUser, settings->GroupwareAdminPassword}))
      api.GroupwareSessionId = session;
    // The administrator's session is switched to the account only after a login that really gave
    // an id; an empty reply counts as no session.
    if (!api.GroupwareSessionId.empty() && substitute) {
      std::string ignored;
      ConfigServiceCalls().CallGroupWareCommand(ignored, "SubstituteUser", {api.GroupwareSessionId, address});
    }
  }
  return !api.GroupwareSessionId.empty();
}

bool GroupwareSessionLogout(TAPIObject& api, bool force) {
  // Having no session to close counts as success.
  bool result = true;
  if (!api.GroupwareSessionId.empty()) {
    std::string reply;
    ConfigServiceCalls().CallGroupWareCommand(reply, "LogoutUser", {api.GroupwareSessionId});
    result = reply == "1";
    // Without force a refused logout keeps the id, so the caller can try again; with force the id
    // and the text kept with it are dropped in any case, though the result still tells of the
    // refusal.
    if (force || result) {
      api.GroupwareSessionId.clear();
      api.GroupwareText.clear();
    }
  }
  return result;
}

std::string AccountGroupAliases(const std::string& address) {
  std::string result;
  // The alias list of each group is closed by a semicolon, the last one too: two groups with the
  // aliases "a" and "b" give "a;b;", and an account in no group gives empty text.
  for (const auto& [alias, domain] : ConfigAccounts().GroupsOfMember(address))
    result += ConfigAccounts().AllAliasesOf(alias, domain) + ";";
  return result;
}

bool PasswordPolicyBypass() { return tPasswordPolicyBypass; }
// Has to be set back on the same thread; a thread that goes on to other work would otherwise keep
// the bypass for it.
void SetPasswordPolicyBypass(bool bypass) { tPasswordPolicyBypass = bypass; }

}  // namespace gs
