// How values inside versit properties are read and written everywhere in the
// system: dates, date-times and durations with their UTC, floating and zoned
// forms; the all-day marker; escaping of text values and quoting of
// parameter values; the structured N and CATEGORIES values; "mailto:"
// addresses; and the word lists that map enumerations to versit text.
//
// Date-time numbers (TDateTime, days since 1899-12-30) mean here:
//   0                      no value
//   whole part below 0     a date without time (all-day); its absolute value is the date
//   |value| <= 3650        a duration (ten years at most), negative before its reference
//   otherwise              a point in time in the machine's local time
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/VclBase.h"
#include "versit/VersitTypes.h"

namespace gs {

struct TvTimeZone;

// Value kinds of the date routines.
constexpr uint8_t vkDate = 0;      // DATE
constexpr uint8_t vkDateTime = 1;  // DATE-TIME
constexpr uint8_t vkDuration = 2;  // DURATION

// How a date-time was written or is to be written.
enum TvTimeFormat : uint8_t {
  tfUTC = 0,       // with "Z"
  tfFloating = 1,  // local wall time without zone
  tfTZ = 2,        // wall time of a named zone (TvTimeZone)
};

// The structured name (N).
struct TvCardName {
  std::string FamilyName, GivenName, AddName, PrefixName, SuffixName;
};

// ---- word lists ------------------------------------------------------------------
// Each table is indexed by its enumeration's ordinal.

enum TVersitStatus : uint8_t {
  vsNone, vsTENTATIVE, vsCONFIRMED, vsCANCELLED, vsNEEDSACTION, vsCOMPLETED, vsINPROCESS, vsDRAFT, vsFINAL,
  vsACCEPTED, vsDECLINED, vsDELEGATED,
};
enum TVersitClass : uint8_t { vcPublic, vcPrivate, vcConfidential };
enum TVersitKind : uint8_t { vkIndividual, vkGroup, vkOrg };
enum TVersitFBType : uint8_t { vfbBUSY, vfbFREE, vfbBUSYUNAVAILABLE, vfbBUSYTENTATIVE };
enum TVersitTransp : uint8_t { vtOPAQUE, vtTRANSPARENT };
enum TVersitCalendarType : uint8_t { vctEvent, vctToDo, vctJournal, vctFreeBusy };
enum TAlarmAction : uint8_t { aaAudio, aaDisplay, aaEmail, aaProcedure, aaNone };
enum TVersitBusyStatus : uint8_t { vbsNone, vbsOOF, vbsBusy, vbsTentative, vbsFree };

inline constexpr std::string_view VersitStatusTexts[] = {
    "", "TENTATIVE", "CONFIRMED", "CANCELLED", "NEEDS-ACTION", "COMPLETED", "IN-PROCESS", "DRAFT", "FINAL",
    "ACCEPTED", "DECLINED", "DELEGATED"};
inline constexpr std::string_view VersitClassTexts[] = {"PUBLIC", "PRIVATE", "CONFIDENTIAL"};
inline constexpr std::string_view VersitKindTexts[] = {"individual", "group", "org"};
inline constexpr std::string_view VersitFBTypeTexts[] = {"BUSY", "FREE", "BUSY-UNAVAILABLE", "BUSY-TENTATIVE"};
inline constexpr std::string_view VersitTranspTexts[] = {"OPAQUE", "TRANSPARENT"};
inline constexpr std::string_view VersitCalendarTypeTexts[] = {"VEVENT", "VTODO", "VJOURNAL", "VFREEBUSY"};
inline constexpr std::string_view VersitAlarmActionTexts[] = {"AUDIO", "DISPLAY", "EMAIL", "PROCEDURE", ""};
inline constexpr std::string_view VersitBusyStatusTexts[] = {"", "oof", "busy", "tentative", "free"};
// The vCard type words; the vCard object uses their positions as the bits of
// its type sets.
inline constexpr std::string_view VersitAddressTypes[] = {"",       "DOM",  "INTL", "POSTAL",
                                                          "PARCEL", "HOME", "WORK", "PREF"};
inline constexpr std::string_view VersitURLTypes[] = {"", "HOME", "WORK"};
inline constexpr std::string_view VersitPhoneTypes[] = {
    "",    "PREF",  "WORK", "HOME", "VOICE", "FAX",     "MSG",       "CELL",    "PAGER",      "BBS",
    "MODEM", "CAR", "ISDN", "VIDEO", "PCS", "X-RADIO", "X-HEARING", "X-TELEX", "X-CALLBACK", "X-ASSISTANT"};
inline constexpr std::string_view VersitEmailTypes[] = {"INTERNET", "AOL",     "AppleLink",  "ATTMail", "CIS",
                                                        "World",    "IBMMail", "MCIMail",    "POWERSHARE",
                                                        "PRODIGY",  "TLX",     "X400",       "PREF"};
inline constexpr std::string_view VersitIMTypes[] = {"PERSONAL", "BUSINESS", "HOME", "WORK", "MOBILE", "PREF"};

// The set positions of a Types array as bits, position i as bit i; the
// lists have at most 32 words. Without a branch per flag: which flags are
// set differs from entry to entry, and a test of each was mispredicted
// often. Eight flags at a time: each is a byte of 0 or 1, and the
// multiplication moves byte k's bit to bit 56 + k, no two products on one
// bit, so nothing carries.
template <size_t N>
uint32_t VersitTypeBits(const std::array<bool, N>& types) {
  static_assert(sizeof(bool) == 1 && N <= 32);
  uint32_t m = 0;
  size_t i = 0;
  for (; i + 8 <= N; i += 8) {
    uint64_t bytes;
    std::memcpy(&bytes, types.data() + i, 8);
    m |= static_cast<uint32_t>((bytes * 0x0102040810204080ull) >> 56) << i;
  }
  for (; i < N; ++i) m |= static_cast<uint32_t>(types[i]) << i;
  return m;
}

// The first index from 0 to High whose entry equals Text ignoring ASCII case,
// Found True; 0 and Found False when none does. An empty text matches an empty
// entry.
int32_t IndexOfText(const std::string_view* Table, int32_t High, const std::string& Text, bool& Found);

// ---- markers and small routines ----------------------------------------------------

bool IsAllDayDate(TDateTime Value);                     // whole part below 0
TDateTime SetAllDayDate(TDateTime Value, bool AllDay);  // absolute value, negated when AllDay
bool IsNonNegative(int32_t Value);
bool IsDateSet(TDateTime Value);
bool IsVersitDuration(TDateTime Value);  // |Value| <= 3650
// The time of day Minutes after midnight; 0 for a negative count or 1440 and more.
TDateTime MinutesToTime(int32_t Minutes);

// ---- dates ------------------------------------------------------------------------

// Reads a DATE, DATE-TIME or DURATION text (Kind vkDate, vkDateTime,
// vkDuration). A DATE-TIME without time gives the negated (all-day) date; one
// with "Z" is UTC and comes back as machine local time; one read with a
// TimeZone is that zone's wall time and comes back as local time. TimeFormat,
// when given, tells which form the text had. A text that cannot be read gives
// 0, or the date alone when only its time is wrong. A DURATION text that does
// not start with "+", "-" or "P" is read as a DATE-TIME.
TDateTime VersitToDateTime(const std::string& Text, uint8_t Kind, TvTimeFormat* TimeFormat = nullptr,
                           const TvTimeZone* TimeZone = nullptr);

// Writes a value as DATE (yyyymmdd), DATE-TIME (yyyymmddThhnnss, with "Z" for
// tfUTC, in the zone's wall time for tfTZ with a TimeZone; an all-day value as
// its date) or DURATION (P[n]D[T[n]H[n]M[n]S], "-" in front when negative; a
// value that is no duration goes out as a UTC date-time). With tfUTC and a
// Format the UTC value is formatted by FormatDateTimeAnsi with it instead.
// Empty for 0 (unless a DURATION) and for values outside the calendar. With
// a Name and a Parser the property is added too, with VALUE=DATE for an
// all-day date-time and VALUE=DURATION or VALUE=DATE-TIME for a duration;
// pItem receives it.
std::string DateTimeToVersit(TDateTime Value, uint8_t Kind, TvTimeFormat TimeFormat,
                             const TvTimeZone* TimeZone = nullptr, const std::string& Name = std::string(),
                             TVersitParser* Parser = nullptr, PVersitItem* pItem = nullptr,
                             const std::string& Format = std::string());

// Appends the value of a date property: yyyymmdd of the value's magnitude.
// False, and nothing appended, for 0 (no date), a value that is not finite
// or one outside the calendar.
bool AppendVersitDateValue(std::string& Out, TDateTime Value);

// ---- text -------------------------------------------------------------------------

// Lower-cased (ASCII) and without a leading "mailto:".
std::string RemoveMailtoPrefix(const std::string& Value);

// ---- structured values ------------------------------------------------------------

// Field Index (0-based) of a structured raw value (the property's Plain),
// split at unescaped ";", decoded like the property (by its encoding, then
// from its CHARSET). More, when given, tells whether a separator follows.
std::string GetStructuredField(const std::string& Raw, int32_t Index, const TVersitItem& Item,
                               bool* More = nullptr);
// Fields 0 to Count - 1 of a structured raw value, split once and each
// decoded as GetStructuredField gives it (a field the value lacks is
// empty); the result is the number of fields the value has.
size_t GetStructuredFields(const std::string& Raw, const TVersitItem& Item, std::string* const* Fields, size_t Count);
// The N property read by the rules of the card's version (4.0 cards may
// carry the additional name after a comma in the given-name field).
TvCardName VersitToName(const std::string& Raw, const TVersitItem& Item, const TVersitParser& Parser);
// The same, read into Name in place (its buffers kept): every part is set.
void ReadVersitName(const std::string& Raw, const TVersitItem& Item, const TVersitParser& Parser, TvCardName& Name);
// The value of a structured property: the parts escaped for Format and
// joined with ";", appended to Out.
void AppendStructuredVersitText(std::string& Out, std::initializer_list<const std::string*> Parts,
                                TVersitFormat Format);
// The value of CATEGORIES: the items of a comma-separated list, trimmed,
// empty ones dropped, escaped for Format and joined with ",", appended to
// Out (nothing for a list of blanks and commas).
void AppendVersitCategories(std::string& Out, const std::string& Categories, TVersitFormat Format);
// Adds a structured property: the parts escaped for the parser's format and
// joined with ";", written as they are (vePlain), with the character-set
// parameters the parts need. Added even when every part is empty.
PVersitItem AddStructuredItem(TVersitParser& Parser, const std::string& Name,
                              std::initializer_list<const std::string*> Parts);
// Adds the N property (even when all parts are empty).
PVersitItem NameToVersit(const TvCardName& Name, TVersitParser& Parser);
// Adds CATEGORIES from a comma-separated list (items trimmed, empty ones
// dropped); none for an empty list.
PVersitItem CategoriesToVersit(const std::string& Categories, TVersitParser& Parser);
// Adds Name with the date of Value as DATE (yyyymmdd), as DateTimeToVersit
// with vkDate does; none for 0 and for values outside the calendar.
PVersitItem AddVersitDate(TVersitParser& Parser, const std::string& Name, TDateTime Value);

}  // namespace gs
