/*
 * Converts attendees, attachments, alarms and free/busy periods between their records and versit
 * properties or text. Each kind has a writer and a reader that must agree on parameter names and
 * on which fields are present. The functions keep no state between calls. Alarms take the most
 * care: a trigger may be relative or absolute, may count from the start or the end, and has a
 * different shape in each of the two formats. All-day dates come as negated numbers, so PointOf is
 * applied before any arithmetic with a start or end.
 */
#include "versit/VersitRecords.h"

#include <algorithm>
#include <cmath>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"

namespace gs {

namespace {

constexpr char kAttendeeName[] = "ATTENDEE";
constexpr char kRoleParam[] = "ROLE";
constexpr char kRSVPParam[] = "RSVP";
constexpr char kPartStatParam[] = "PARTSTAT";
constexpr char kTrueWord[] = "TRUE";
constexpr char kFileNameParam[] = "X-FILENAME";
constexpr char kOracleFileNameParam[] = "X-ORACLE-FILENAME";
constexpr char kSizeParam[] = "X-SIZE";
constexpr char kAlarmObject[] = "VALARM";
constexpr char kActionName[] = "ACTION";
constexpr char kTriggerName[] = "TRIGGER";
constexpr char kRelatedParam[] = "RELATED";
constexpr char kEndWord[] = "END";
constexpr char kLastAckName[] = "X-MOZ-LASTACK";
constexpr char kAudioAlarmName[] = "AALARM";
constexpr char kDisplayAlarmName[] = "DALARM";

// The last valid index, not the number of words; kAlarmActionHigh is the same for its table.
constexpr int32_t kStatusHigh = static_cast<int32_t>(std::size(VersitStatusTexts)) - 1;
constexpr int32_t kAlarmActionHigh = static_cast<int32_t>(std::size(VersitAlarmActionTexts)) - 1;

// Asked by both the alarm writer and reader, so ATTACH is written and read for the same actions.
bool AlarmRunsSomething(TAlarmAction action) { return action == aaAudio || action == aaProcedure; }

// A date-time number as a date-time for arithmetic: an all-day value stands
// for the start of its date.
TDateTime PointOf(TDateTime value) { return std::fabs(value); }

}  // namespace

// ---- attendees ------------------------------------------------------------------------

void AttendeeToVersit(TVersitParser& Parser, const TvAttendee& Attendee) {
  // The prefix keeps the value from being empty even without an address, so item is used without
  // the null test that AttachmentToVersit makes.
  const PVersitItem item = Parser.AddItem(kAttendeeName, kVersitMailtoPrefix + Attendee.Value, veNone);
  if (!Attendee.Name.empty()) Parser.AddAttribute(*item, kVersitCNParam, Attendee.Name);
  if (!Attendee.Role.empty()) Parser.AddAttribute(*item, kRoleParam, Attendee.Role);
  if (Attendee.RSVP) Parser.AddAttribute(*item, kRSVPParam, kTrueWord);
  if (Attendee.Status != vsNone)
    Parser.AddAttribute(*item, kPartStatParam, std::string(VersitStatusTexts[Attendee.Status]));
}

TvAttendee VersitToAttendee(const TVersitItem& Item) {
  TvAttendee a;
  a.Value = RemoveMailtoPrefix(Item.Value);
  a.Name = TVersitParser::GetAttributeValue(Item, kVersitCNParam);
  // Drops every double quote, wherever it stands in the name.
  a.Name.erase(std::remove(a.Name.begin(), a.Name.end(), '"'), a.Name.end());
  a.Role = TVersitParser::GetAttributeValue(Item, kRoleParam);
  bool found = false;
  const int32_t status =
      IndexOfText(VersitStatusTexts, kStatusHigh, TVersitParser::GetAttributeValue(Item, kPartStatParam), found);
  a.Status = found ? static_cast<TVersitStatus>(status) : vsNone;
  // Compared exactly as the parameter stands, so other spellings of the word leave RSVP false.
  a.RSVP = TVersitParser::GetAttributeValue(Item, kRSVPParam) == kTrueWord;
  return a;
}

// ---- attachments ----------------------------------------------------------------------

void AttachmentToVersit(TVersitParser& Parser, const TvAttachment& Attachment) {
  const PVersitItem item =
      Parser.AddItem(kVersitAttachName, Attachment.Value, Attachment.ValueType == vtBinary ? veBase64 : veNone);
  // An attachment without a value adds no property, and there is nothing to hang parameters on.
  if (!item) return;
  if (!Attachment.Name.empty()) {
    // The name goes out under both parameters; the reader takes X-FILENAME first and the other
    // only when that is empty.
    Parser.AddAttribute(*item, kFileNameParam, Attachment.Name);
    Parser.AddAttribute(*item, kOracleFileNameParam, Attachment.Name);
  }
  if (Attachment.Size != 0) Parser.AddAttribute(*item, kSizeParam, std::to_string(Attachment.Size));
  if (!Attachment.Type_.empty()) Parser.AddAttribute(*item, kVersitFmtTypeParam, Attachment.Type_);
}

// A size that is not a number, or is negative, reads as none.
TvAttachment VersitToAttachment(const TVersitItem& Item) {
  TvAttachment a;
  // Only the encoding decides the kind: anything not in Base64 is held as a reference.
  a.ValueType = Item.Encoding == veBase64 ? vtBinary : vtURL;
  a.Type_ = TVersitParser::GetAttributeValue(Item, kVersitFmtTypeParam);
  a.Name = TVersitParser::GetAttributeValue(Item, kFileNameParam);
  if (a.Name.empty()) a.Name = TVersitParser::GetAttributeValue(Item, kOracleFileNameParam);
  a.Size = std::max<int64_t>(0, AnsiToInt64(TVersitParser::GetAttributeValue(Item, kSizeParam)));
  a.Value = Item.Value;
  return a;
}

// ---- alarms ---------------------------------------------------------------------------

// The 7-bit form names an instant: a relative trigger counts from the start,
// an absolute one is that instant already.
std::string AlarmToVersit(TDateTime Start, const TvAlarm& Alarm, TVersitFormat Format, bool RelatedEnd) {
  if (Format == vf7bit) {
    if (!IsVersitDuration(Alarm.Trigger)) return DateTimeToVersit(Alarm.Trigger, vkDateTime, tfUTC);
    // Without a start a relative trigger names no instant.
    if (Start == 0) return std::string();
    // With an all-day Start of -45000 and a trigger of -0.25 the result is 44999.75, 18:00 on the
    // day before. Adding to the negated number would give a wrong time.
    return DateTimeToVersit(PointOf(Start) + Alarm.Trigger, vkDateTime, tfUTC);
  }
  TVersitParser alarm;
  alarm.Data.Format = vf8bit;
  alarm.Data.ObjectType = kAlarmObject;
  alarm.AddItem(kVersitDescriptionName, Alarm.Title, veNone);
  // An action beyond the table is written with the table's last word, which keeps the index in
  // range.
  alarm.AddItem(kActionName, std::string(VersitAlarmActionTexts[std::min<int32_t>(Alarm.Action, kAlarmActionHigh)]),
                veNone);
  PVersitItem trigger = nullptr;
  // Adds TRIGGER to the block itself and hands the property back through the last argument, so
  // that RELATED can be put on it.
  DateTimeToVersit(Alarm.Trigger, vkDuration, tfUTC, nullptr, kTriggerName, &alarm, &trigger);
  // RELATED has a meaning only for a relative trigger; an absolute one names its instant alone.
  if (trigger && RelatedEnd && IsVersitDuration(Alarm.Trigger)) alarm.AddAttribute(*trigger, kRelatedParam, kEndWord);
  DateTimeToVersit(Alarm.LastAck, vkDateTime, tfUTC, nullptr, kLastAckName, &alarm);
  if (AlarmRunsSomething(Alarm.Action)) alarm.AddItem(kVersitAttachName, Alarm.Value, veNone);
  // The address of a mail alarm is written as an ATTENDEE, and VersitToAlarm reads it back from
  // there.
  if (Alarm.Action == aaEmail && !Alarm.Value.empty())
    alarm.AddItem(kAttendeeName, kVersitMailtoPrefix + Alarm.Value, veNone);
  std::string text = Trim(alarm.GetVersit());
  // sizeof counts the terminating zero, which makes up for the colon: 6 characters go and the text
  // starts with "VALARM". Trimming has to come first, or leading white space would shift the cut.
  text.erase(0, sizeof(kVersitBeginName));  // "BEGIN" and its ":"
  return text;
}

TvAlarm VersitToAlarm(TDateTime Start, TDateTime End, const std::string& Text, TVersitFormat Format,
                      const std::string& Name, bool RelatedEnd) {
  TvAlarm a;
  if (Format == vf7bit) {
    // The older format has no ACTION, so the property's name gives the action; any other name
    // gives aaNone.
    a.Action = Name == kAudioAlarmName ? aaAudio : Name == kDisplayAlarmName ? aaDisplay : aaNone;
    const TDateTime at = VersitToDateTime(GetToken(Text, 0, ';'), vkDateTime);
    // The record returned here has its action set but a trigger of 0.
    if (at <= 0) return a;  // no alarm time, or a date alone
    // Relative to the start, as the writer counts it back; an alarm with no
    // start, or more than ten years away from it, stays absolute.
    const TDateTime relative = at - PointOf(Start);
    // With Start 45000.5, an alarm at 45000.25 gives -0.25. One at 40000 would give -5000.5, too
    // far to count as a duration, so 40000 itself is kept.
    a.Trigger = Start != 0 && IsVersitDuration(relative) ? relative : at;
    return a;
  }
  TVersitParser alarm;
  alarm.Data.Format = Format;
  alarm.SetVersit(Text);
  a.Title = alarm.GetItemValue(kVersitDescriptionName);
  bool found = false;
  a.Action = static_cast<TAlarmAction>(
      IndexOfText(VersitAlarmActionTexts, kAlarmActionHigh, alarm.GetItemValue(kActionName), found));
  PVersitItem trigger = nullptr;
  a.Trigger = VersitToDateTime(alarm.GetItemValue(kTriggerName, false, &trigger), vkDuration);
  // Needs both dates to move the trigger; if one is missing, the trigger stays as read, whatever
  // RELATED says.
  if (trigger && IsVersitDuration(a.Trigger) && Start != 0 && End != 0) {
    const bool fromEnd = TVersitParser::GetAttributeValue(*trigger, kRelatedParam) == kEndWord;
    // All-day dates are negated; the span between them is that of their dates.
    const TDateTime span = PointOf(End) - PointOf(Start);
    // With Start 45000.5 and End 45000.75 the span is 0.25: a trigger of -0.25 from the end
    // becomes 0 from the start. The line below does the reverse, turning 0 from the start into
    // -0.25 from the end.
    if (!RelatedEnd && fromEnd) a.Trigger += span;
    if (RelatedEnd && !fromEnd) a.Trigger -= span;
  }
  // A later acknowledgement is cut down to the limit, not dropped.
  a.LastAck = std::min(VersitToDateTime(alarm.GetItemValue(kLastAckName), vkDateTime), kMaxAlarmLastAck);
  // Value has one meaning per action: the attachment for sound and program alarms, the address for
  // mail. For other actions it stays empty.
  if (AlarmRunsSomething(a.Action)) a.Value = alarm.GetItemValue(kVersitAttachName);
  if (a.Action == aaEmail) a.Value = RemoveMailtoPrefix(alarm.GetItemValue(kAttendeeName));
  return a;
}

// ---- free/busy periods ------------------------------------------------------------------

std::string FreeBusyToVersit(const TvFreeBusy& FreeBusy) {
  return DateTimeToVersit(FreeBusy.Start_, vkDateTime, tfUTC) + "/" +
         DateTimeToVersit(FreeBusy.End_, vkDateTime, tfUTC);
}

TvFreeBusy VersitToFreeBusy(const std::string& Text) {
  TvFreeBusy fb;
  const std::string period = GetToken(Text, 0, ',');
  const size_t slash = period.find('/');
  // Without a slash, substr takes the whole period as the start, and End_ keeps its 0.
  fb.Start_ = VersitToDateTime(Trim(period.substr(0, slash)), vkDateTime);
  if (slash == std::string::npos) return fb;
  const std::string end = Trim(period.substr(slash + 1));
  // A leading "P" or sign marks a duration; anything else is read as a date-time.
  if (!end.empty() && (end[0] == 'P' || end[0] == '+' || end[0] == '-')) {
    // A start and a duration: the end is the start plus the duration.
    if (fb.Start_ > 0) fb.End_ = fb.Start_ + VersitToDateTime(end, vkDuration);
  } else {
    fb.End_ = VersitToDateTime(end, vkDateTime);
  }
  return fb;
}

}  // namespace gs
