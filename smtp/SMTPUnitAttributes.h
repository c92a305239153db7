// Part of unit SMTPUnit; include SMTPUnit.h.
// Per-recipient delivery attributes and the spam verdicts. A verdict value is
// held once for the message while every recipient shares it, and split into
// the recipients' attribute records at the first recipient that differs.
#pragma once

#include <cstdint>
#include <string>

#include "smtp/SMTPUnitConnection.h"

namespace gs {

// Attribute ids (numbers: 0, 1, 5, 7 to 13, 16, 17; texts: 2, 3, 4, 6, 14, 15).
enum TSMTPAttributeId : int32_t {
  aiAction = 0, aiFlags = 1, aiNotify = 2, aiFolder = 3, aiHeader = 4, aiSpamReason = 5, aiMatchingRule = 6,
  aiIsSpam = 7, aiSpamBypass = 8, aiWhitelisted = 9, aiTrash = 10, aiASSupport = 11, aiQASupport = 12,
  aiLocality = 13, aiChallengeRecipient = 14, aiMailboxPath = 15, aiMailboxPathSet = 16, aiDistributivity = 17,
};

// Spam actions (Action per recipient, SpamAction per message).
enum TSpamActionValue : uint16_t { saAccept = 0, saDelete = 1, saSpam = 2, saQuarantine = 3, saReject = 4 };

inline constexpr const char* kNotifyParameter = " NOTIFY=";

// ---- raw attributes (N: 0-based recipient; a value of the other kind than
// the id's is ignored) ----

// An empty value (0 or "") for a recipient without record does nothing;
// otherwise the array grows to N + 1 records and the value is stored. Texts
// are cut to 255 characters.
void SetRecipientAttribute(TSMTPConnection& Connection, int32_t N, int32_t Id, int32_t Value);
void SetRecipientAttribute(TSMTPConnection& Connection, int32_t N, int32_t Id, const std::string& Value);
// False with a zero or empty Value when recipient N has no record.
bool GetRecipientAttribute(const TSMTPConnection& Connection, int32_t N, int32_t Id, int32_t& Value);
bool GetRecipientAttribute(const TSMTPConnection& Connection, int32_t N, int32_t Id, std::string& Value);
// Sets the value to 0 or empty; nothing when recipient N has no record.
void ClearRecipientAttribute(TSMTPConnection& Connection, int32_t N, int32_t Id);
// " NOTIFY=" and the upper-cased Notify of recipient N, or empty.
std::string RecipientNotifyParameter(const TSMTPConnection& Connection, int32_t N);

// ---- spam values by id (0, 5, 7, 8, 9, 10) ----

bool IsSpamValueCommon(const TSMTPConnection& Connection, int32_t Id);
uint16_t GetCommonSpamValue(const TSMTPConnection& Connection, int32_t Id);
void SetCommonSpamValue(TSMTPConnection& Connection, int32_t Id, uint16_t Value);
void SetSpamValueCommon(TSMTPConnection& Connection, int32_t Id, bool Common);
// The value for the whole message: common again afterwards.
void SetMessageSpamValue(TSMTPConnection& Connection, int32_t Id, uint16_t Value);
uint16_t GetRecipientSpamValue(const TSMTPConnection& Connection, int32_t N, int32_t Id);
void SetRecipientSpamValue(TSMTPConnection& Connection, int32_t N, int32_t Id, uint16_t Value);
// The common value; else, when every recipient holds the same value, that
// value (made common again); else 0.
uint16_t GetMessageSpamValue(TSMTPConnection& Connection, int32_t Id);
void AddSpamValueBits(TSMTPConnection& Connection, int32_t Id, uint16_t Bits);

// ---- message-level verdicts ----

void SetMessageIsSpam(TSMTPConnection& Connection, bool Flag);
void SetMessageTrash(TSMTPConnection& Connection, bool Flag);
void SetMessageWhitelisted(TSMTPConnection& Connection, bool Flag);
void SetMessageSpamAction(TSMTPConnection& Connection, uint16_t Value);
void AddSpamReason(TSMTPConnection& Connection, uint16_t Bits);
void AddSpamBypass(TSMTPConnection& Connection, uint16_t Bits);
// Each verdict then ORs a non-zero Reason into the reason bits and a
// non-zero Bypass into the bypass bits.
void SetSpamAccept(TSMTPConnection& Connection, uint16_t Reason, uint16_t Bypass, bool Whitelist);
void SetSpamDelete(TSMTPConnection& Connection, uint16_t Reason, uint16_t Bypass);
void SetSpamMark(TSMTPConnection& Connection, uint16_t Reason, uint16_t Bypass);
void SetSpamQuarantine(TSMTPConnection& Connection, uint16_t Reason, uint16_t Bypass);
void SetSpamReject(TSMTPConnection& Connection, uint16_t Reason, uint16_t Bypass);
uint16_t GetSpamAction(TSMTPConnection& Connection);
uint16_t GetSpamReason(TSMTPConnection& Connection);
uint16_t GetSpamBypass(TSMTPConnection& Connection);
bool IsMessageSpam(TSMTPConnection& Connection);
bool IsMessageWhitelisted(TSMTPConnection& Connection);

// ---- per-recipient verdicts ----

void SetRecipientTrash(TSMTPConnection& Connection, int32_t N, bool Flag);
void SetRecipientIsSpam(TSMTPConnection& Connection, int32_t N, bool Flag);
void SetRecipientWhitelisted(TSMTPConnection& Connection, int32_t N, bool Flag);
void SetRecipientSpamAction(TSMTPConnection& Connection, int32_t N, uint16_t Value);
void AddRecipientSpamReason(TSMTPConnection& Connection, int32_t N, uint16_t Bits);
void AddRecipientSpamBypass(TSMTPConnection& Connection, int32_t N, uint16_t Bits);
void SetRecipientSpamAccept(TSMTPConnection& Connection, int32_t N, uint16_t Reason, uint16_t Bypass, bool Whitelist);
void SetRecipientSpamDelete(TSMTPConnection& Connection, int32_t N, uint16_t Reason, uint16_t Bypass);
void SetRecipientSpamMark(TSMTPConnection& Connection, int32_t N, uint16_t Reason, uint16_t Bypass);
void SetRecipientSpamQuarantine(TSMTPConnection& Connection, int32_t N, uint16_t Reason, uint16_t Bypass);
void SetRecipientSpamReject(TSMTPConnection& Connection, int32_t N, uint16_t Reason, uint16_t Bypass);
uint16_t GetRecipientSpamAction(const TSMTPConnection& Connection, int32_t N);
uint16_t GetRecipientSpamReason(const TSMTPConnection& Connection, int32_t N);
uint16_t GetRecipientSpamBypass(const TSMTPConnection& Connection, int32_t N);
bool IsRecipientSpam(const TSMTPConnection& Connection, int32_t N);
bool IsRecipientWhitelisted(const TSMTPConnection& Connection, int32_t N);
bool IsRecipientTrash(const TSMTPConnection& Connection, int32_t N);

// ---- the deciding rule ----

// Stores Rule as the matching rule of every recipient.
void SetRecipientsMatchingRule(TSMTPConnection& Connection, const std::string& Rule);
std::string GetRecipientMatchingRule(const TSMTPConnection& Connection, int32_t N);
// Recipient 0's rule when every recipient has exactly the same one, else
// empty (also without recipients).
std::string GetCommonMatchingRule(const TSMTPConnection& Connection);

// ---- recipient properties, each computed once and kept in the record ----

bool IsRecipientAntispamEnabled(TSMTPConnection& Connection, int32_t N);
bool IsRecipientChallengeEnabled(TSMTPConnection& Connection, int32_t N);
// Only a remote answer is kept; a local one is asked again every time.
bool IsRecipientLocal(TSMTPConnection& Connection, int32_t N);
std::string GetRecipientChallengeAddress(TSMTPConnection& Connection, int32_t N);
// True only for a stored Distributivity of exactly 1.
bool IsRecipientDistributive(const TSMTPConnection& Connection, int32_t N);

}  // namespace gs
