/*
 * Turns a message's spam score into a verdict for each recipient and answers the questions around
 * it: whether a check applies to an address, who owns a quarantined message, and how the reasons
 * read as text. ApplySpamThresholds works from flags and attributes already on the connection,
 * while the applicability and owner functions read accounts and domains. Domain configurations go
 * through one replaceable reader, the only changeable state kept in this unit. The remaining
 * functions tag the subject of a message file and move sender records to a new owner.
 */
#include "security/AntiSpamUnit.h"

#include <atomic>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/UserGroupsUnit.h"
#include "db/AccountRecords.h"
#include "db/DBMainUnitLogs.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitFiles.h"
#include "runtime/CommandUnitCore.h"
#include "security/ContentSecuritySettings.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitHeaderEdits.h"
#include "smtp/SMTPUnitMessageFiles.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/SMTPUnitUser.h"

namespace gs {

namespace {

struct TLetter {
  uint32_t Bit;
  char Letter;
};

// The table order is the order of the letters in the text. Body and charset letters are picked
// from the same bit word, so each table passes over the other's bits: 0x203 gives "PE" here and
// "F" from the charset table.
constexpr TLetter kBodyLetters[] = {{0x1, 'P'},  {0x2, 'E'},  {0x4, 'N'},  {0x10, 'B'},
                                    {0x20, 'R'}, {0x40, 'S'}, {0x80, 'F'}, {0x100, 'K'}};
constexpr TLetter kCharsetLetters[] = {{0x200, 'F'}, {0x400, 'M'}};
// Not in bit order: 0x48 reads "QO", because 0x40 stands before 0x8.
constexpr TLetter kBypassLetters[] = {{0x1, 'L'},    {0x2, 'W'},    {0x4, 'T'},    {0x40, 'Q'},
                                      {0x8, 'O'},    {0x10, 'S'},   {0x20, 'B'},   {0x80, 'M'},
                                      {0x2000, 'J'}, {0x100, 'G'},  {0x200, 'K'},  {0x4000, 'U'},
                                      {0x8000, 'H'}, {0x400, 'R'},  {0x800, 'Z'},  {0x1000, 'X'}};

template <size_t N>
std::string Letters(uint32_t Bits, const TLetter (&Table)[N]) {
  std::string out;
  for (const TLetter& l : Table)
    if (Bits & l.Bit) out += l.Letter;
  return out;
}

// Scores are kept as whole hundredths, so 750 stands for 7.5.
std::string Hundredths(int64_t Value) { return FloatToStrDec(static_cast<double>(Value) / 100.0, 2); }

// The rule that matched: the recipient's, or for the whole message the one
// every recipient shares (empty when they differ).
std::string MatchingRuleOf(const TSMTPConnection& Connection, int32_t Recipient) {
  const TSMTPAttributes& attributes = Connection.Attributes;
  // A negative index means the whole message. An index past the attributes gives an empty rule.
  if (Recipient >= 0)
    return static_cast<size_t>(Recipient) < attributes.size() ? attributes[Recipient].MatchingRule : std::string();
  if (attributes.empty()) return std::string();
  for (const TSMTPAttribute& a : attributes)
    if (a.MatchingRule != attributes.front().MatchingRule) return std::string();
  return attributes.front().MatchingRule;
}

bool ReadDomainConfig(const std::string& Domain, TDomainConfig& Config) { return LoadDomainConfig(Domain, Config); }

constinit std::atomic<TDomainConfigReader> gDomainReader{nullptr};

bool DomainConfigOf(const std::string& domain, TDomainConfig& config) {
  // Loaded once, so the test and the call see the same reader even when it is swapped meanwhile.
  const TDomainConfigReader reader = gDomainReader.load(std::memory_order_acquire);
  return (reader ? reader : ReadDomainConfig)(domain, config);
}

// The limit counts bytes. Owner addresses are cut to the same length as the reason text.
std::string ShortString(const std::string& text) {
  return text.size() > kSpamReasonTextMax ? text.substr(0, kSpamReasonTextMax) : text;
}

// The address's domain, or the primary served domain for a bare name.
std::string RecipientDomainOf(const std::string& address) {
  const std::string domain = GetAddressDomain(address);
  return domain.empty() ? DomainByIndex(0) : domain;
}

// The first entry of a ";" list, trimmed.
std::string FirstEntry(const std::string& list) { return Trim(CutAtSemicolon(Trim(list))); }

// The domain forwards unknown users, and to whom (its first target); empty
// when it does not.
std::string UnknownUsersTarget(const TDomainConfig& config) {
  if (config.Get(TDomainConfig::UnknownUsersForward) != uutForward) return std::string();
  return FirstEntry(config.Get(TDomainConfig::UnknownUsersForwardTo));
}

// A target named without a domain lies in Domain.
std::string InDomain(const std::string& target, const std::string& domain) {
  return target.find('@') == std::string::npos ? target + "@" + domain : target;
}

// The account's first alias, "@", Domain.
std::string AliasAddress(const TUserSetting& account, const std::string& domain) {
  return CutAtSemicolon(account.Get(TUserSetting::Alias)) + "@" + domain;
}

// The shared steps of RecipientAntispamEnabled and IsAntispamForRecipient.
// An account is looked up as it receives mail, except that the postmaster
// names do not lead to the administrator: they have a switch of their own.
bool FindAccount(const std::string& address, TUserSetting& account) {
  return GetAccountSetting(address, account, true, nullptr, false, false);
}

// The caller's account when it gives one, else the looked-up one when
// Lookup is set; false when there is none.
bool GivenOrFoundAccount(const std::string& address, const TUserSetting* Setting, bool Lookup,
                         TUserSetting& account) {
  // A given account is taken as it is, without a check that it belongs to the address.
  if (Setting) {
    account = *Setting;
    return true;
  }
  return Lookup && FindAccount(address, account);
}

// The steps RecipientAntispamEnabled and IsAntispamForRecipient share;
// forwardUnknown: the unknown-user step and the rewritten address.
bool AddressApplies(const std::string& Address, const TUserSetting* Setting, bool Lookup,
                    bool (*domainSwitch)(const TDomainConfig&), uint32_t servicesBit, bool excludeNonUsers,
                    const std::string& group, bool forwardUnknown) {
  const TContentSecuritySettings& settings = ContentSecuritySettings();
  // Stays false when a step throws: the only call after the assignment below is the group test,
  // which runs when the result is false anyway.
  bool result = false;
  try {
    std::string address = ExtractAddress(Address, true);
    const std::string domain = RecipientDomainOf(address);
    TUserSetting account;
    bool found = GivenOrFoundAccount(address, Setting, Lookup, account);
    TDomainConfig config;
    const bool domainRead = DomainConfigOf(domain, config);
    // A domain whose configuration cannot be read counts as switched on, unless antispam is kept
    // to local recipients.
    const bool domainOn = domainRead ? domainSwitch(config) : !settings.ASLocalRecipientsOnly;
    if (!found && forwardUnknown) {
      const std::string target = UnknownUsersTarget(config);
      if (!target.empty()) found = FindAccount(InDomain(target, domain), account);
    }
    bool enabled = true;
    if (found) {
      // The service bit is an opt-out, so a set bit switches the check off. Accounts that are not
      // users keep it in a different field and can also be excluded as a whole.
      if (account.Get(TUserSetting::Attribute) == aaUser)
        enabled = (account.Get(UserFields::ServicesAccess) & servicesBit) == 0;
      else
        enabled = !excludeNonUsers &&
                  (static_cast<uint32_t>(account.Get(ListFields::ServicesAccess)) & servicesBit) == 0;
      // The group test below then sees the account's first alias instead of the address as it was
      // received.
      if (forwardUnknown) address = AliasAddress(account, domain);
    } else if (settings.ASPostmasterOnly) {
      // With this setting an address without an account is covered only when its part before "@"
      // is a postmaster name.
      enabled = IsPostmasterAlias(config, address.substr(0, address.find('@')), false);
    }
    result = domainOn && enabled;
    // The group can only add: it turns a refusal into true and cannot take a positive answer back.
    if (!result && !group.empty()) result = IsAddressInList(address, group);
  } catch (...) {
  }
  return result;
}

}  // namespace

// With a maximum of 1000, 1500 becomes 1000 and -20 becomes 0.
int32_t ClampSpamScore(int32_t Score) {
  const int32_t maximum = ContentSecuritySettings().MaxSpamScore;
  if (Score > maximum) return maximum;
  return Score < 0 ? 0 : Score;
}

void SpamReasonText(std::string& Text, uint16_t Reason, const TSMTPConnection& Connection, uint16_t Bypass,
                    int32_t Recipient) {
  // Each item is written with its separator behind it, and the last separator is dropped at the
  // end: the reasons 0x10 and 0x40 give "StaticFilter,AntiSpam".
  Text.clear();
  auto item = [&](const char* name, const std::string* value = nullptr, char end = ',') {
    Text += name;
    if (value) Text.append("=").append(*value);
    Text += end;
  };
  auto valued = [&](const char* name, const std::string& value) { item(name, &value); };
  if (Reason & 0x1) valued("SpamAssassin", Hundredths(Connection.SAScore));
  if (Reason & 0x2) valued("Bayes", Hundredths(Connection.BayesianProb) + "%");
  // Depends on the score and not on a reason bit, so it can appear when Reason is 0. It ends in a
  // colon instead of a comma.
  if (Connection.OtherScore != 0) {
    const std::string other = Hundredths(Connection.OtherScore);
    item("Other", &other, ':');
  }
  const uint32_t body = static_cast<uint32_t>(Connection.SpamBody);
  if (Reason & 0x4) valued("Body", Letters(body, kBodyLetters));
  if (Reason & 0x8) valued("Charset", Letters(body, kCharsetLetters));
  // 0x800 takes precedence when 0x1000 is set too; with neither, the value is "N".
  if (Reason & 0x4000) valued("Live", (body & 0x800) ? "Y" : (body & 0x1000) ? "H" : "N");
  if (Reason & 0x10) item("StaticFilter");
  if (Reason & 0x20) {
    if (Connection.MatchingFilter.empty())
      item("ContentFilter");
    else
      valued("ContentFilter", Connection.MatchingFilter);
  }
  if (Reason & 0x40) item("AntiSpam");
  if (Reason & 0x80) {
    const std::string rule = MatchingRuleOf(Connection, Recipient);
    if (rule.empty())
      item("Rules");
    else
      valued("Rules", rule);
  }
  if (Reason & 0x100) item("AntiVirus");
  if (Reason & 0x8000) item("Dedupe");
  if (Reason & 0x400) item("Hash");
  if (Reason & 0x800) item("Quarantine");
  if (Reason & 0x1000) item("Sender");
  if (Reason & 0x200) valued("Bypass", Letters(Bypass, kBypassLetters));
  if (Reason & 0x2000) item("Blacklist");
  // Removes the separator of the last item, be it a comma or the colon.
  if (!Text.empty()) Text.pop_back();
  // Cuts by length alone, so the last item may be incomplete.
  if (Text.size() > kSpamReasonTextMax) Text.resize(kSpamReasonTextMax);
}

// ---- the decision per recipient ---------------------------------------------------------

namespace {

bool DomainAntispamSwitch(const TDomainConfig& config) { return config.Get(TDomainConfig::AS_); }
bool DomainChallengeSwitch(const TDomainConfig& config) { return config.Get(TDomainConfig::CR); }

// The domain read last during one decision, so that recipients of one
// domain read its configuration once.
struct TRememberedDomain {
  // Needed because an empty domain name would otherwise match the initial Name.
  bool Known = false;
  std::string Name;
  TAntiSpamTresholds Tresholds;
};

// The thresholds of a local recipient's domain when it has its own.
const TAntiSpamTresholds* DomainTresholds(TRememberedDomain& remembered, const std::string& domain) {
  // Name is stored in lower case, so only the new name has to be converted for the comparison.
  if (!remembered.Known || LowerCaseAscii(domain) != remembered.Name) {
    TDomainConfig config;
    // A domain that cannot be read keeps the server's thresholds and leaves
    // the remembered one as it was.
    if (!DomainConfigOf(domain, config)) return nullptr;
    remembered.Known = true;
    remembered.Name = LowerCaseAscii(domain);
    remembered.Tresholds = config.Get(TDomainConfig::AntiSpamTresholds);
  }
  // The pointer leads into the remembered record and holds until another domain is read. Null
  // means that the server's thresholds apply.
  return remembered.Tresholds.Get(TAntiSpamTresholds::Enabled) ? &remembered.Tresholds : nullptr;
}

// Records why a recipient escaped the check. It sets no verdict; that remains with the caller.
void BypassRecipient(TSMTPConnection& c, int32_t n, uint16_t bypass) {
  AddRecipientSpamReason(c, n, kSpamReasonBypass);
  AddRecipientSpamBypass(c, n, bypass);
}

}  // namespace

// Takes each recipient through a fixed order: whitelist, earlier verdict, choice of thresholds,
// delete, mark, quarantine, accept. ForceAll judges again those already marked as spam or trash,
// though not the whitelisted ones. AcceptOthers gives an explicit accept to whoever is left
// without a verdict.
void ApplySpamThresholds(TSMTPConnection& Connection, bool ForceAll, bool AcceptOthers) {
  const TContentSecuritySettings& settings = ContentSecuritySettings();
  // The thresholds are in whole points: SpamHits of 650 is compared as 6.5.
  const double score = ClampSpamScore(Connection.SpamHits) / 100.0;
  TRememberedDomain remembered;
  for (int32_t i = 0; i < Connection.Recipients; ++i) {
    if (IsRecipientWhitelisted(Connection, i)) {
      if (AcceptOthers) SetRecipientSpamAccept(Connection, i, 0, 0, false);
      continue;
    }
    if (!ForceAll && (IsRecipientTrash(Connection, i) || IsRecipientSpam(Connection, i))) continue;
    const TAntiSpamTresholds* t = &settings.AntiSpamTresholds;
    const bool local = IsRecipientLocal(Connection, i);
    double w = score;
    if (!local) {
      // Remote recipients are bypassed when only local ones are checked, or when they are
      // distributive and such recipients are not included.
      if (settings.ASLocalRecipientsOnly || (!settings.ASDistributive && IsRecipientDistributive(Connection, i))) {
        BypassRecipient(Connection, i, kBypassRemote);
        // The recipient still goes through the comparisons below, so an enabled threshold of 0 is
        // reached even with this score.
        w = 0;
      }
    } else {
      if (!IsRecipientAntispamEnabled(Connection, i)) {
        BypassRecipient(Connection, i, kBypassNoAntispam);
        w = 0;
      }
      if (const TAntiSpamTresholds* own =
              DomainTresholds(remembered, GetAddressDomain(GetListItem(Connection.Recipient, i))))
        t = own;
    }
    bool handled = false, marked = false;
    const double markScore = t->Get(TAntiSpamTresholds::SpamAssassinScoreValue);
    // Worked out before deletion, because a deleted message also gets the spam flag when it
    // reaches the mark threshold.
    const bool markOn = t->Get(TAntiSpamTresholds::SpamAssassinScore) && w >= markScore;
    if (t->Get(TAntiSpamTresholds::SpamAssassinDelete) && w >= t->Get(TAntiSpamTresholds::DeleteScore)) {
      if (markOn) SetRecipientIsSpam(Connection, i, true);
      // Mode 1 rejects the message for this recipient; every other mode deletes it.
      if (settings.ASDeleteMode == 1)
        SetRecipientSpamReject(Connection, i, 0, 0);
      else
        SetRecipientSpamDelete(Connection, i, 0, 0);
      handled = true;
    }
    // A local recipient without antispam is not marked even when the mark threshold is 0. Remote
    // ones are marked unless antispam is kept to local recipients.
    if (!handled && markOn &&
        ((!local && !settings.ASLocalRecipientsOnly) || IsRecipientAntispamEnabled(Connection, i))) {
      SetRecipientSpamMark(Connection, i, 0, 0);
      handled = marked = true;
    }
    // A marked recipient is quarantined too when the quarantine threshold is
    // at least the mark's: with quarantine below mark, marking is the
    // stronger verdict and stands.
    const double quarantineScore = t->Get(TAntiSpamTresholds::QuarantineScore);
    // With mark at 5 and quarantine at 7, a score of 8 does both. With mark at 5 and quarantine at
    // 3, a score of 8 only marks and a score of 4 only quarantines.
    if (w >= quarantineScore && t->Get(TAntiSpamTresholds::SpamAssassinQuarantine) && settings.QuarantineEnabled &&
        (!handled || (marked && quarantineScore >= markScore))) {
      // The first condition that fails is recorded as the bypass. The recipient then keeps its
      // mark if it has one, and otherwise goes on to the accept below.
      if (!IsRecipientChallengeEnabled(Connection, i)) {
        BypassRecipient(Connection, i, kBypassNoChallenge);
      } else if (!QuarantineAllowedForSender(Connection, i)) {
        BypassRecipient(Connection, i, kBypassSenderAllowed);
      } else if (GetRecipientChallengeAddress(Connection, i).empty()) {
        BypassRecipient(Connection, i, kBypassNoOwner);
      } else {
        SetRecipientSpamQuarantine(Connection, i, 0, 0);
        handled = true;
      }
    }
    if (!handled && AcceptOthers) SetRecipientSpamAccept(Connection, i, 0, 0, false);
  }
}

// Senders that are not local users can be quarantined in every mode; the setting concerns local
// users alone.
bool QuarantineAllowedForSender(const TSMTPConnection& Connection, int32_t Recipient) {
  if (!Connection.IsLocalUser) return true;
  switch (ContentSecuritySettings().QuarantineLocalSenders) {
    case 0: return false;
    case 1: return true;
    default:
      return LowerCaseAscii(GetAddressDomain(Connection.From)) !=
             LowerCaseAscii(GetAddressDomain(GetListItem(Connection.Recipient, Recipient)));
  }
}

// ---- applicability and quarantine owners ------------------------------------------------

bool RecipientAntispamEnabled(const std::string& Address, const TUserSetting* Setting, bool Lookup) {
  // The final true lets unknown addresses follow the domain's forward before the account switch is
  // tested.
  const TContentSecuritySettings& settings = ContentSecuritySettings();
  return AddressApplies(Address, Setting, Lookup, DomainAntispamSwitch, kServicesNoAntispam,
                        settings.ASExcludeNonUsers, settings.ASGroup, true);
}

// Goes by the challenge-response settings of domain, account and group, not by the antispam ones.
// Unknown addresses are not followed to a forward target here.
bool IsAntispamForRecipient(const std::string& Address, const TUserSetting* Setting, bool Lookup) {
  const TContentSecuritySettings& settings = ContentSecuritySettings();
  return AddressApplies(Address, Setting, Lookup, DomainChallengeSwitch, kServicesNoChallenge,
                        settings.CRExcludeNonUsers, settings.CRGroup, false);
}

bool AnyRecipientAntispamEnabled(const TSMTPConnection& Connection, const TUserSetting* Setting, bool All,
                                 bool UseLast) {
  // One covered recipient is enough, and a message without recipients gives false. A given Setting
  // is applied to every recipient in place of its own account.
  if (All) {
    for (int32_t i = 0; i < Connection.Recipients; ++i)
      if (RecipientAntispamEnabled(GetListItem(Connection.Recipient, i), Setting, true)) return true;
    return false;
  }
  const std::string address =
      UseLast ? Connection.LastRecipient : GetListItem(Connection.Recipient, Connection.CurrentRecipient);
  return RecipientAntispamEnabled(address, Setting, true);
}

// Owner ends empty when nobody can be found. An exception keeps what was set up to then, which may
// be the account's own address.
void QuarantineOwner(std::string& Owner, const std::string& Address, const TUserSetting* Setting, bool Lookup) {
  Owner.clear();
  try {
    const std::string address = ExtractAddress(StripSourceRoute(Address), true);
    const std::string domain = RecipientDomainOf(address);
    TUserSetting account;
    bool found = GivenOrFoundAccount(address, Setting, Lookup, account);
    if (!found) {
      // An address without an account falls back to the domain's rules.
      DomainQuarantineOwner(Owner, domain, address);
      return;
    }
    // Set before the forward is tried, so the account remains the owner when any later step finds
    // nothing.
    Owner = ShortString(AccountPrimaryAddress(account));
    if (account.Get(TUserSetting::Attribute) != aaUser ||
        account.Get(UserFields::AccountDisabled) != usDisabledReceive)
      return;
    // A user who receives nothing hands the quarantine to the domain's
    // unknown-user forward.
    TDomainConfig config;
    if (!DomainConfigOf(domain, config)) return;
    const std::string target = UnknownUsersTarget(config);
    TUserSetting forward;
    if (!target.empty() && FindAccount(InDomain(target, domain), forward))
      Owner = ShortString(AliasAddress(forward, domain));
  } catch (...) {
  }
}

// Catches nothing itself, so exceptions reach the caller. Owner is cleared first and stays empty
// when the domain cannot be read.
void DomainQuarantineOwner(std::string& Owner, const std::string& Domain, const std::string& Address) {
  Owner.clear();
  TDomainConfig config;
  if (!DomainConfigOf(Domain, config)) return;
  const TDomainType type = config.Get(TDomainConfig::DomainType);
  // For these domain types the address itself is the owner, with no account lookup.
  if (type == dtBackup || type == dtDistributed) {
    Owner = ShortString(ExtractAddress(Address, true));
    return;
  }
  std::string target = UnknownUsersTarget(config);
  // The administrator address steps in when unknown users are not forwarded. The target must lead
  // to an account, otherwise the owner stays empty.
  if (target.empty()) target = FirstEntry(config.Get(TDomainConfig::AdminEmail));
  TUserSetting account;
  if (!target.empty() && FindAccount(InDomain(target, Domain), account))
    Owner = ShortString(AliasAddress(account, Domain));
}

// ---- the subject tag and the sender records ---------------------------------------------

namespace {

// Writes the tag into an empty header block and reads it back, so the result has passed the same
// writer and reader as a real subject.
std::string TagAsWritten(const std::string& tag) {
  std::string block = "\r\n";
  ReplaceHeaderInBlock(block, kSubjectHeader, tag, true, false);
  bool found = false;
  return ReadHeaderValue(std::string(), kSubjectHeader, found, rhFirst, std::string(), block);
}

}  // namespace

// FileName is a result: it stays empty when tagging is off or the header could not be replaced.
void TagSpamSubject(TSMTPConnection& Connection, std::string& FileName, int32_t Flags) {
  FileName.clear();
  const TSMTPEngineSettings settings = SMTPEngineSettings();
  if (!settings.SpamSubjectTag) return;
  const std::string tag = ExpandedSpamSubjectTag(Connection, settings.SpamSubjectTagText);
  bool found = false;
  const std::string subject =
      ReadHeaderValue(Connection.FileName, kSubjectHeader, found, rhFirst, std::string(), std::string());
  // The subject is compared with the tag as the header writer stores it and
  // the reader gives it back (trimmed, a line break made a blank): a tag
  // compared as expanded would be added again at every pass.
  const std::string written = TagAsWritten(tag);
  // With the tag "[Spam]", "Hello" becomes "[Spam] Hello", and a second pass finds the tag in
  // front and keeps the subject. An empty tag matches every subject and adds nothing.
  const std::string tagged = subject.compare(0, written.size(), written) == 0 ? subject : written + " " + subject;
  // Works on a copy, so the connection keeps its file name whatever the header writer does to this
  // one.
  std::string file = Connection.FileName;
  if (ReplaceMessageFileHeader(file, kSubjectHeader, tagged, (Flags & kTagDeleteOld) != 0, true)) FileName = file;
}

bool UpdateSendersOwner(const std::string& OldOwner, const std::string& NewOwner, bool Mode) {
  const std::string connection = ServerSettings().Backup.AntispamDBConnection;
  if (!ContentSecuritySettings().AntispamDB || connection.empty()) return false;
  bool result = false;
  // The session opened here is closed below on both paths. That is why the update's exceptions are
  // caught and turned into false instead of leaving the function.
  if (!DBThreadSession(true)) return false;
  try {
    // Both names are cut like the owners that QuarantineOwner returns, so long addresses compare
    // in the same form.
    result = DBUpdateSendersOwner(connection, ShortString(OldOwner), ShortString(NewOwner), Mode);
  } catch (...) {
    result = false;
  }
  DBThreadSession(false);
  return result;
}

// Returns the previous reader so that it can be put back; a null reader brings back
// LoadDomainConfig.
TDomainConfigReader SetAntiSpamDomainReader(TDomainConfigReader Reader) {
  return gDomainReader.exchange(Reader, std::memory_order_acq_rel);
}

}  // namespace gs
