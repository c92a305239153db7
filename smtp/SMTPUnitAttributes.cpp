/*
 * Keeps what delivery knows about each recipient of a message, and the spam verdict of the message
 * as a whole. Attributes sit in a vector of records indexed by recipient, grown only when a
 * non-empty value needs storing, so a missing record reads as zero or empty text. Each of the six
 * spam values is either common, held once in a message field, or split, held in the recipients'
 * records; its NotCommon flag tells which. Message-level setters make a value common, a differing
 * recipient value splits it, and a message-level read joins it again once the records agree.
 * Nothing here takes a lock.
 */
#include "smtp/SMTPUnitAttributes.h"

#include <initializer_list>
#include <type_traits>

#include "accounts/DomainUnit.h"
#include "mime/MimeUnit.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

namespace {

// Counted in bytes, not characters; it applies both when a text attribute is stored and when it is
// read.
constexpr size_t kShortTextMax = 255;
// Recipient indexes are 16-bit in the record.
constexpr int32_t kRecipientIndexMax = 65535;

template <class A>
using TWordOf = std::conditional_t<std::is_const_v<A>, const uint16_t, uint16_t>;
template <class A>
using TTextOf = std::conditional_t<std::is_const_v<A>, const std::string, std::string>;

// Maps an id to its 16-bit field, for const and writable records alike, so reading and writing
// share one list. Null means the id is not a 16-bit attribute; aiFlags is among those, because its
// value is not cut to 16 bits and the callers handle it apart.
template <class A>
TWordOf<A>* WordAttribute(A& a, int32_t id) {
  switch (id) {
    case aiAction: return &a.Action;
    case aiSpamReason: return &a.SpamReason;
    case aiIsSpam: return &a.IsSpam;
    case aiSpamBypass: return &a.SpamBypass;
    case aiWhitelisted: return &a.Whitelisted;
    case aiTrash: return &a.Trash;
    case aiASSupport: return &a.ASSupport;
    case aiQASupport: return &a.QASupport;
    case aiLocality: return &a.Locality;
    case aiMailboxPathSet: return &a.MailboxPathSet;
    case aiDistributivity: return &a.Distributivity;
    default: return nullptr;
  }
}

template <class A>
TTextOf<A>* TextAttribute(A& a, int32_t id) {
  switch (id) {
    case aiNotify: return &a.Notify;
    case aiFolder: return &a.Folder;
    case aiHeader: return &a.Header;
    case aiMatchingRule: return &a.MatchingRule;
    case aiChallengeRecipient: return &a.ChallengeRecipient;
    case aiMailboxPath: return &a.MailboxPath;
    default: return nullptr;
  }
}

// The probe record exists only to ask the switch above, so an id added to WordAttribute is
// accepted here without a second list to keep in step.
bool IsNumberId(int32_t id) {
  TSMTPAttribute probe;
  return id == aiFlags || WordAttribute(probe, id) != nullptr;
}

bool IsTextId(int32_t id) {
  TSMTPAttribute probe;
  return TextAttribute(probe, id) != nullptr;
}

bool HasRecord(const TSMTPConnection& c, int32_t n) {
  return n >= 0 && static_cast<size_t>(n) < c.Attributes.size();
}

// The record of recipient n, made (with the ones before it) when missing.
TSMTPAttribute* RecordFor(TSMTPConnection& c, int32_t n, bool empty) {
  // Null tells the caller to store nothing: the index is outside 0..65535, or the record is
  // missing and the value is empty, which a missing record already reads as. With 2 records, a
  // non-empty value for recipient 5 resizes the vector to 6 and leaves records 2 to 4 at their
  // defaults. The pointer goes into the vector, so it must not be kept across a later call that
  // may grow it.
  if (n < 0 || n > kRecipientIndexMax) return nullptr;
  if (!HasRecord(c, n)) {
    if (empty) return nullptr;
    c.Attributes.resize(static_cast<size_t>(n) + 1);
  }
  return &c.Attributes[static_cast<size_t>(n)];
}

std::string ShortText(const std::string& text) {
  return text.size() > kShortTextMax ? text.substr(0, kShortTextMax) : text;
}

// ---- the six spam values: the message-level field and its NotCommon flag ----

bool IsSpamId(int32_t id) {
  // These ids must match the cases of NotCommonFlag, and each needs a field in either MessageFlag
  // or MessageWord.
  return id == aiAction || id == aiSpamReason || id == aiIsSpam || id == aiSpamBypass || id == aiWhitelisted ||
         id == aiTrash;
}

// The flag is true while the value is split among the recipients. Null for an id that is not a
// spam value, which the callers use as their check.
template <class C>
auto NotCommonFlag(C& c, int32_t id) -> decltype(&c.NotCommonTrashSet) {
  switch (id) {
    case aiAction: return &c.NotCommonSpamActionSet;
    case aiSpamReason: return &c.NotCommonSpamReasonSet;
    case aiIsSpam: return &c.NotCommonIsSpamSet;
    case aiSpamBypass: return &c.NotCommonSpamBypassSet;
    case aiWhitelisted: return &c.NotCommonWHitelistedSet;
    case aiTrash: return &c.NotCommonTrashSet;
    default: return nullptr;
  }
}

// Three of the spam values are bool fields in the message and the other three are words in
// MessageWord, so for a spam id exactly one of the two functions gives a pointer.
template <class C>
auto MessageFlag(C& c, int32_t id) -> decltype(&c.Trash) {
  switch (id) {
    case aiIsSpam: return &c.IsSpam;
    case aiWhitelisted: return &c.WhiteListed;
    case aiTrash: return &c.Trash;
    default: return nullptr;
  }
}

template <class C>
auto MessageWord(C& c, int32_t id) -> decltype(&c.SpamAction) {
  switch (id) {
    case aiAction: return &c.SpamAction;
    case aiSpamReason: return &c.SpamReason;
    case aiSpamBypass: return &c.SpamBypass;
    default: return nullptr;
  }
}

// The settings of one verdict, in their order.
struct TVerdictStep {
  int32_t Id;
  uint16_t Value;
};

// The steps replace values, while reason and bypass bits are added to those already there, so a
// later verdict keeps the reasons of earlier ones. Every step makes its value common and thereby
// overrides differing recipients.
void ApplyMessageVerdict(TSMTPConnection& c, std::initializer_list<TVerdictStep> steps, uint16_t reason,
                         uint16_t bypass) {
  for (const TVerdictStep& step : steps) SetMessageSpamValue(c, step.Id, step.Value);
  if (reason != 0) AddSpamReason(c, reason);
  if (bypass != 0) AddSpamBypass(c, bypass);
}

// The same for one recipient: a step that differs from the common value splits that value first,
// so the other recipients keep what they had.
void ApplyRecipientVerdict(TSMTPConnection& c, int32_t n, std::initializer_list<TVerdictStep> steps,
                           uint16_t reason, uint16_t bypass) {
  for (const TVerdictStep& step : steps) SetRecipientSpamValue(c, n, step.Id, step.Value);
  if (reason != 0) AddRecipientSpamReason(c, n, reason);
  if (bypass != 0) AddRecipientSpamBypass(c, n, bypass);
}

uint16_t FlagValue(bool flag) { return flag ? 1 : 0; }

// Gives 0 for a missing record as well as for a stored 0; the callers treat the two alike.
int32_t NumberAttribute(const TSMTPConnection& c, int32_t n, int32_t id) {
  int32_t value = 0;
  GetRecipientAttribute(c, n, id, value);
  return value;
}

}  // namespace

// ---- raw attributes ------------------------------------------------------------------

void SetRecipientAttribute(TSMTPConnection& Connection, int32_t N, int32_t Id, int32_t Value) {
  if (!IsNumberId(Id)) return;
  // Emptiness is judged on what would really be stored: 65536 cut to 16 bits is 0 and creates no
  // record, while for aiFlags the full value counts.
  const bool empty = Id == aiFlags ? Value == 0 : static_cast<uint16_t>(Value) == 0;
  TSMTPAttribute* record = RecordFor(Connection, N, empty);
  if (!record) return;
  if (Id == aiFlags) {
    record->Flags = Value;
  } else {
    *WordAttribute(*record, Id) = static_cast<uint16_t>(Value);
  }
}

void SetRecipientAttribute(TSMTPConnection& Connection, int32_t N, int32_t Id, const std::string& Value) {
  if (!IsTextId(Id)) return;
  // An empty text still overwrites an existing record; it only never creates one.
  TSMTPAttribute* record = RecordFor(Connection, N, Value.empty());
  if (record) *TextAttribute(*record, Id) = ShortText(Value);
}

bool GetRecipientAttribute(const TSMTPConnection& Connection, int32_t N, int32_t Id, int32_t& Value) {
  // The result tells whether the recipient has a record, not whether the attribute was set: an id
  // that is no number attribute gives true with Value 0.
  Value = 0;
  if (!HasRecord(Connection, N)) return false;
  const TSMTPAttribute& record = Connection.Attributes[static_cast<size_t>(N)];
  if (Id == aiFlags) {
    Value = record.Flags;
  } else if (const uint16_t* word = WordAttribute(record, Id)) {
    Value = *word;
  }
  return true;
}

bool GetRecipientAttribute(const TSMTPConnection& Connection, int32_t N, int32_t Id, std::string& Value) {
  // As with numbers, true means only that a record exists. Text placed in the record by other
  // means than the setter is cut to 255 bytes here too.
  Value.clear();
  if (!HasRecord(Connection, N)) return false;
  if (const std::string* text = TextAttribute(Connection.Attributes[static_cast<size_t>(N)], Id)) {
    Value = ShortText(*text);
  }
  return true;
}

void ClearRecipientAttribute(TSMTPConnection& Connection, int32_t N, int32_t Id) {
  // Writes the empty value through the setter of the matching type. The record itself stays, so
  // the indexes of the other recipients do not shift.
  if (!HasRecord(Connection, N)) return;
  if (IsTextId(Id)) {
    SetRecipientAttribute(Connection, N, Id, std::string());
  } else {
    SetRecipientAttribute(Connection, N, Id, 0);
  }
}

std::string RecipientNotifyParameter(const TSMTPConnection& Connection, int32_t N) {
  std::string notify;
  GetRecipientAttribute(Connection, N, aiNotify, notify);
  // Without a stored value the whole parameter is left out, not just its value. Only ASCII letters
  // are raised, whatever the locale: "success,failure" becomes "SUCCESS,FAILURE" after the prefix.
  if (notify.empty()) return std::string();
  for (char& ch : notify) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return kNotifyParameter + notify;
}

// ---- spam values -------------------------------------------------------------------------

bool IsSpamValueCommon(const TSMTPConnection& Connection, int32_t Id) {
  // False also for an id that is not a spam value, so a caller that would read false as "split"
  // has to check IsSpamId first.
  const bool* notCommon = NotCommonFlag(Connection, Id);
  return notCommon && !*notCommon;
}

uint16_t GetCommonSpamValue(const TSMTPConnection& Connection, int32_t Id) {
  if (const bool* flag = MessageFlag(Connection, Id)) return FlagValue(*flag);
  if (const uint16_t* word = MessageWord(Connection, Id)) return *word;
  return 0;
}

void SetCommonSpamValue(TSMTPConnection& Connection, int32_t Id, uint16_t Value) {
  // The bool fields keep only zero or non-zero, so a 2 stored there reads back as 1. For any other
  // id neither pointer is set and nothing happens.
  if (bool* flag = MessageFlag(Connection, Id)) *flag = Value != 0;
  if (uint16_t* word = MessageWord(Connection, Id)) *word = Value;
}

void SetSpamValueCommon(TSMTPConnection& Connection, int32_t Id, bool Common) {
  if (bool* notCommon = NotCommonFlag(Connection, Id)) *notCommon = !Common;
}

void SetMessageSpamValue(TSMTPConnection& Connection, int32_t Id, uint16_t Value) {
  // The recipients' records are not cleaned. What they hold from an earlier split stays unread
  // while the value is common, and the next split overwrites it.
  SetCommonSpamValue(Connection, Id, Value);
  SetSpamValueCommon(Connection, Id, true);
}

uint16_t GetRecipientSpamValue(const TSMTPConnection& Connection, int32_t N, int32_t Id) {
  if (!IsSpamId(Id)) return 0;
  // The flag decides which place is valid; a record read while the value is common could give a
  // stale number.
  if (IsSpamValueCommon(Connection, Id)) return GetCommonSpamValue(Connection, Id);
  return static_cast<uint16_t>(NumberAttribute(Connection, N, Id));
}

// Stores one recipient's value, splitting a common one when needed. With three recipients and a
// common trash value of 0, setting 1 for recipient 1 copies 0 to all three, marks the value as
// split and then writes the 1, giving 0, 1, 0. A value equal to the common one changes nothing and
// keeps it common.
void SetRecipientSpamValue(TSMTPConnection& Connection, int32_t N, int32_t Id, uint16_t Value) {
  if (!IsSpamId(Id)) return;
  if (IsSpamValueCommon(Connection, Id)) {
    const uint16_t common = GetCommonSpamValue(Connection, Id);
    if (common == Value) return;
    // Needed even where records exist, since they may hold values from before the value last
    // became common.
    for (int32_t i = 0; i < Connection.Recipients; ++i) SetRecipientAttribute(Connection, i, Id, common);
    SetSpamValueCommon(Connection, Id, false);
  }
  SetRecipientAttribute(Connection, N, Id, Value);
}

// Reads a value for the whole message, and may change the connection while doing so. If split
// records 1 and 1 agree, the value becomes common again and 1 is returned; with 1 and 0 the result
// is 0 and the split stays. A 0 can therefore mean "the recipients differ" as well as a real 0.
uint16_t GetMessageSpamValue(TSMTPConnection& Connection, int32_t Id) {
  if (!IsSpamId(Id)) return 0;
  if (IsSpamValueCommon(Connection, Id)) return GetCommonSpamValue(Connection, Id);
  if (Connection.Recipients == 0 || !HasRecord(Connection, 0)) return 0;
  const int32_t first = NumberAttribute(Connection, 0, Id);
  for (int32_t i = 1; i < Connection.Recipients; ++i) {
    // A recipient without a record ends the comparison with 0, and the value stays split.
    if (!HasRecord(Connection, i) || NumberAttribute(Connection, i, Id) != first) return 0;
  }
  SetMessageSpamValue(Connection, Id, static_cast<uint16_t>(first));
  return static_cast<uint16_t>(first);
}

void AddSpamValueBits(TSMTPConnection& Connection, int32_t Id, uint16_t Bits) {
  if (IsSpamValueCommon(Connection, Id)) {
    SetMessageSpamValue(Connection, Id, GetMessageSpamValue(Connection, Id) | Bits);
    return;
  }
  // Each recipient's own bits are extended, because one message-wide value would lose the
  // differences: records of 1 and 4 with bits 2 added become 3 and 6.
  for (int32_t n = 0; n < Connection.Recipients; ++n) {
    SetRecipientSpamValue(Connection, n, Id, GetRecipientSpamValue(Connection, n, Id) | Bits);
  }
}

// ---- message-level verdicts --------------------------------------------------------------

void SetMessageIsSpam(TSMTPConnection& Connection, bool Flag) {
  // Like the other message-level setters below, this replaces whatever single recipients had for
  // the value.
  SetMessageSpamValue(Connection, aiIsSpam, FlagValue(Flag));
}
void SetMessageTrash(TSMTPConnection& Connection, bool Flag) { SetMessageSpamValue(Connection, aiTrash, FlagValue(Flag)); }
void SetMessageWhitelisted(TSMTPConnection& Connection, bool Flag) {
  SetMessageSpamValue(Connection, aiWhitelisted, FlagValue(Flag));
}
void SetMessageSpamAction(TSMTPConnection& Connection, uint16_t Value) {
  SetMessageSpamValue(Connection, aiAction, Value);
}
void AddSpamReason(TSMTPConnection& Connection, uint16_t Bits) { AddSpamValueBits(Connection, aiSpamReason, Bits); }
void AddSpamBypass(TSMTPConnection& Connection, uint16_t Bits) { AddSpamValueBits(Connection, aiSpamBypass, Bits); }

// Clears the spam and trash marks left by an earlier verdict. Whitelist only ever sets the mark;
// passing false leaves an existing one in place.
void SetSpamAccept(TSMTPConnection& Connection, uint16_t Reason, uint16_t Bypass, bool Whitelist) {
  SetMessageSpamValue(Connection, aiIsSpam, 0);
  SetMessageSpamValue(Connection, aiTrash, 0);
  if (Whitelist) SetMessageSpamValue(Connection, aiWhitelisted, 1);
  ApplyMessageVerdict(Connection, {{aiAction, saAccept}}, Reason, Bypass);
}
// The spam mark is left as it was; only the trash mark and the action change.
void SetSpamDelete(TSMTPConnection& Connection, uint16_t Reason, uint16_t Bypass) {
  ApplyMessageVerdict(Connection, {{aiTrash, 1}, {aiAction, saDelete}}, Reason, Bypass);
}
// Clears the trash mark, so marking after a delete or reject verdict keeps the message out of the
// trash state.
void SetSpamMark(TSMTPConnection& Connection, uint16_t Reason, uint16_t Bypass) {
  ApplyMessageVerdict(Connection, {{aiIsSpam, 1}, {aiTrash, 0}, {aiAction, saSpam}}, Reason, Bypass);
}
void SetSpamQuarantine(TSMTPConnection& Connection, uint16_t Reason, uint16_t Bypass) {
  ApplyMessageVerdict(Connection, {{aiTrash, 0}, {aiAction, saQuarantine}}, Reason, Bypass);
}
// Sets the same trash mark as a delete; only the action tells the two apart.
void SetSpamReject(TSMTPConnection& Connection, uint16_t Reason, uint16_t Bypass) {
  ApplyMessageVerdict(Connection, {{aiTrash, 1}, {aiAction, saReject}}, Reason, Bypass);
}

// These message-level readers take a writable connection because reading may join a split value.
// On recipients that differ they give 0, or false for the two yes/no questions.
uint16_t GetSpamAction(TSMTPConnection& Connection) { return GetMessageSpamValue(Connection, aiAction); }
uint16_t GetSpamReason(TSMTPConnection& Connection) { return GetMessageSpamValue(Connection, aiSpamReason); }
uint16_t GetSpamBypass(TSMTPConnection& Connection) { return GetMessageSpamValue(Connection, aiSpamBypass); }
bool IsMessageSpam(TSMTPConnection& Connection) { return GetMessageSpamValue(Connection, aiIsSpam) != 0; }
bool IsMessageWhitelisted(TSMTPConnection& Connection) {
  return GetMessageSpamValue(Connection, aiWhitelisted) != 0;
}

// ---- per-recipient verdicts ----------------------------------------------------------------

void SetRecipientTrash(TSMTPConnection& Connection, int32_t N, bool Flag) {
  SetRecipientSpamValue(Connection, N, aiTrash, FlagValue(Flag));
}
void SetRecipientIsSpam(TSMTPConnection& Connection, int32_t N, bool Flag) {
  SetRecipientSpamValue(Connection, N, aiIsSpam, FlagValue(Flag));
}
void SetRecipientWhitelisted(TSMTPConnection& Connection, int32_t N, bool Flag) {
  SetRecipientSpamValue(Connection, N, aiWhitelisted, FlagValue(Flag));
}
void SetRecipientSpamAction(TSMTPConnection& Connection, int32_t N, uint16_t Value) {
  SetRecipientSpamValue(Connection, N, aiAction, Value);
}
// Reads through the common value when there is one, so the recipient starts from the message's
// bits, and adding new ones splits the value for this recipient alone.
void AddRecipientSpamReason(TSMTPConnection& Connection, int32_t N, uint16_t Bits) {
  SetRecipientSpamValue(Connection, N, aiSpamReason, GetRecipientSpamValue(Connection, N, aiSpamReason) | Bits);
}
void AddRecipientSpamBypass(TSMTPConnection& Connection, int32_t N, uint16_t Bits) {
  SetRecipientSpamValue(Connection, N, aiSpamBypass, GetRecipientSpamValue(Connection, N, aiSpamBypass) | Bits);
}

// Each value is handled on its own, so one verdict may split the action while the spam mark,
// already equal, stays common.
void SetRecipientSpamAccept(TSMTPConnection& Connection, int32_t N, uint16_t Reason, uint16_t Bypass,
                            bool Whitelist) {
  SetRecipientSpamValue(Connection, N, aiIsSpam, 0);
  SetRecipientSpamValue(Connection, N, aiTrash, 0);
  SetRecipientSpamValue(Connection, N, aiAction, saAccept);
  if (Whitelist) SetRecipientSpamValue(Connection, N, aiWhitelisted, 1);
  ApplyRecipientVerdict(Connection, N, {}, Reason, Bypass);
}
void SetRecipientSpamDelete(TSMTPConnection& Connection, int32_t N, uint16_t Reason, uint16_t Bypass) {
  ApplyRecipientVerdict(Connection, N, {{aiTrash, 1}, {aiAction, saDelete}}, Reason, Bypass);
}
void SetRecipientSpamMark(TSMTPConnection& Connection, int32_t N, uint16_t Reason, uint16_t Bypass) {
  ApplyRecipientVerdict(Connection, N, {{aiTrash, 0}, {aiAction, saSpam}, {aiIsSpam, 1}}, Reason, Bypass);
}
void SetRecipientSpamQuarantine(TSMTPConnection& Connection, int32_t N, uint16_t Reason, uint16_t Bypass) {
  ApplyRecipientVerdict(Connection, N, {{aiAction, saQuarantine}, {aiTrash, 0}}, Reason, Bypass);
}
void SetRecipientSpamReject(TSMTPConnection& Connection, int32_t N, uint16_t Reason, uint16_t Bypass) {
  ApplyRecipientVerdict(Connection, N, {{aiTrash, 1}, {aiAction, saReject}}, Reason, Bypass);
}

// Unlike their message-level counterparts, the recipient readers never join values and so accept a
// const connection.
uint16_t GetRecipientSpamAction(const TSMTPConnection& Connection, int32_t N) {
  return GetRecipientSpamValue(Connection, N, aiAction);
}
uint16_t GetRecipientSpamReason(const TSMTPConnection& Connection, int32_t N) {
  return GetRecipientSpamValue(Connection, N, aiSpamReason);
}
uint16_t GetRecipientSpamBypass(const TSMTPConnection& Connection, int32_t N) {
  return GetRecipientSpamValue(Connection, N, aiSpamBypass);
}
bool IsRecipientSpam(const TSMTPConnection& Connection, int32_t N) {
  return GetRecipientSpamValue(Connection, N, aiIsSpam) != 0;
}
bool IsRecipientWhitelisted(const TSMTPConnection& Connection, int32_t N) {
  return GetRecipientSpamValue(Connection, N, aiWhitelisted) != 0;
}
bool IsRecipientTrash(const TSMTPConnection& Connection, int32_t N) {
  return GetRecipientSpamValue(Connection, N, aiTrash) != 0;
}

// ---- the deciding rule ---------------------------------------------------------------------

void SetRecipientsMatchingRule(TSMTPConnection& Connection, const std::string& Rule) {
  // An empty rule clears the rule where a record exists and creates no records.
  for (int32_t n = 0; n < Connection.Recipients; ++n) SetRecipientAttribute(Connection, n, aiMatchingRule, Rule);
}

std::string GetRecipientMatchingRule(const TSMTPConnection& Connection, int32_t N) {
  std::string rule;
  GetRecipientAttribute(Connection, N, aiMatchingRule, rule);
  return rule;
}

// Empty when there are no recipients, when none has a rule or when any two differ. A recipient
// without a record counts as having an empty rule, so one such recipient among others with a rule
// gives empty.
std::string GetCommonMatchingRule(const TSMTPConnection& Connection) {
  if (Connection.Recipients == 0) return std::string();
  const std::string first = GetRecipientMatchingRule(Connection, 0);
  for (int32_t n = 1; n < Connection.Recipients; ++n) {
    if (GetRecipientMatchingRule(Connection, n) != first) return std::string();
  }
  return first;
}

// ---- cached recipient properties --------------------------------------------------------------

bool IsRecipientAntispamEnabled(TSMTPConnection& Connection, int32_t N) {
  // The record caches the answer as 1 for no and 2 for yes, which leaves 0, the value of a missing
  // record, to mean "not asked yet". Once stored, the answer is not asked for again unless the
  // attribute is cleared.
  const int32_t cached = NumberAttribute(Connection, N, aiASSupport);
  if (cached == 1 || cached == 2) return cached == 2;
  const bool enabled =
      SMTPContentSecurity().RecipientAntispamEnabled(GetListItem(Connection.Recipient, N));
  SetRecipientAttribute(Connection, N, aiASSupport, enabled ? 2 : 1);
  return enabled;
}

bool IsRecipientChallengeEnabled(TSMTPConnection& Connection, int32_t N) {
  // Same 0, 1, 2 coding as above, under its own id, so the two answers are cached independently.
  const int32_t cached = NumberAttribute(Connection, N, aiQASupport);
  if (cached == 1 || cached == 2) return cached == 2;
  const bool enabled = SMTPContentSecurity().IsAntispamForRecipient(GetListItem(Connection.Recipient, N));
  SetRecipientAttribute(Connection, N, aiQASupport, enabled ? 2 : 1);
  return enabled;
}

bool IsRecipientLocal(TSMTPConnection& Connection, int32_t N) {
  const int32_t cached = NumberAttribute(Connection, N, aiLocality);
  // A stored 1 or 2 means local and any other non-zero value means not local.
  if (cached != 0) return cached == 1 || cached == 2;
  std::string domain = GetAddressDomain(GetListItem(Connection.Recipient, N));
  // An address without a domain is judged by the first configured domain.
  if (domain.empty()) domain = DomainByIndex(0);
  const bool local = IsLocalDomain(domain);
  // Only the negative answer is stored, as 3. A local recipient is looked up again on each call,
  // since this function does not choose between 1 and 2.
  if (!local) SetRecipientAttribute(Connection, N, aiLocality, 3);
  return local;
}

std::string GetRecipientChallengeAddress(TSMTPConnection& Connection, int32_t N) {
  std::string address;
  GetRecipientAttribute(Connection, N, aiChallengeRecipient, address);
  if (!address.empty()) return address;
  address = SMTPContentSecurity().ChallengeResponseAddress(GetListItem(Connection.Recipient, N));
  // An empty answer is not stored, so the service is asked again next time; a found address is
  // reused from the record.
  if (!address.empty()) SetRecipientAttribute(Connection, N, aiChallengeRecipient, address);
  return address;
}

bool IsRecipientDistributive(const TSMTPConnection& Connection, int32_t N) {
  // Only an exact 1 counts; a missing record or any other value gives false.
  return NumberAttribute(Connection, N, aiDistributivity) == 1;
}

}  // namespace gs
