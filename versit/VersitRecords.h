// The small records that calendar objects, notes and cards hold in lists:
// attendees, attachments, alarms and free/busy periods, each with its
// versit form. The writers add a property to a given parser (or, for alarms,
// return the text of a nested VALARM block or a vCalendar 1.0 alarm time);
// the readers take a parsed property, or the text of a block, and fill the
// record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/VclBase.h"
#include "versit/VersitTypes.h"
#include "versit/VersitValues.h"

namespace gs {

struct TvAttendee {
  std::string Value;  // the address, without "mailto:"
  std::string Name;   // display name (CN)
  TVersitStatus Status = vsNone;
  std::string Role;  // ROLE, kept as text
  bool RSVP = false;
};
using TvAttendees = std::vector<TvAttendee>;

enum TVersitValue : uint8_t {
  vtURL = 0,     // Value holds a reference
  vtBinary = 1,  // Value holds the attachment's bytes
};

struct TvAttachment {
  TVersitValue ValueType = vtURL;
  std::string Name;   // file name
  std::string Value;  // the data or the reference
  std::string Type_;  // media type (FMTTYPE)
  int64_t Size = 0;   // the size announced in X-SIZE; 0 for none
};
using TvAttachments = std::vector<TvAttachment>;

struct TvAlarm {
  TAlarmAction Action = aaAudio;
  // A duration relative to the object's start (or, for an object whose
  // alarms count from the end, to its end), negative before it; or, when its
  // absolute value exceeds 3650, an absolute local time.
  TDateTime Trigger = 0;
  TDateTime LastAck = 0;  // last acknowledgement; 0 for none
  std::string Title;      // DESCRIPTION
  // The sound or program (ATTACH) for aaAudio and aaProcedure, the address
  // for aaEmail.
  std::string Value;
};
using TvAlarms = std::vector<TvAlarm>;

// Only Start_ and End_ are read and written here; the calendar object
// handles the rest.
struct TvFreeBusy {
  TDateTime Start_ = 0;
  TDateTime End_ = 0;
  std::string SLabel;
  TVersitFBType Type_ = vfbBUSY;
  std::string UID;
};

// The latest acknowledgement time an alarm keeps: 19 January 2038, 00:00.
inline constexpr TDateTime kMaxAlarmLastAck = 50424.0;

// Adds ATTENDEE ("mailto:" and the address, also for an empty one) with CN,
// ROLE, RSVP=TRUE and PARTSTAT as far as they are set, in that order.
void AttendeeToVersit(TVersitParser& Parser, const TvAttendee& Attendee);
// Reads an ATTENDEE or ORGANIZER property: the address lower-cased without
// "mailto:", an unknown PARTSTAT as vsNone, RSVP only for "TRUE".
TvAttendee VersitToAttendee(const TVersitItem& Item);

// Adds ATTACH (Base64 for vtBinary) with X-FILENAME, X-ORACLE-FILENAME,
// X-SIZE and FMTTYPE as far as they are set; nothing for an empty value.
void AttachmentToVersit(TVersitParser& Parser, const TvAttachment& Attachment);
TvAttachment VersitToAttachment(const TVersitItem& Item);

// vf8bit: the VALARM block in the nested-block form (without its leading
// "BEGIN:"), to be added to the object as a property named BEGIN written as
// it is. vf7bit: the alarm's absolute time as a UTC date-time, the value of
// an AALARM or DALARM property; empty when a relative alarm has no start to
// count from. RelatedEnd: the object's alarms count from its end.
std::string AlarmToVersit(TDateTime Start, const TvAlarm& Alarm, TVersitFormat Format, bool RelatedEnd);
// vf8bit: Text is the VALARM block. A relative trigger is moved between the
// object's start and end (Start, End) when its RELATED parameter and
// RelatedEnd disagree. vf7bit: Text is the value of the property Name
// (AALARM or DALARM), and the trigger comes back relative to Start, as the
// writer counts it. Fields the text does not set keep their defaults.
TvAlarm VersitToAlarm(TDateTime Start, TDateTime End, const std::string& Text, TVersitFormat Format,
                      const std::string& Name, bool RelatedEnd);

// Start_ and End_ as UTC date-times joined by "/".
std::string FreeBusyToVersit(const TvFreeBusy& FreeBusy);
// The first period of a FREEBUSY value; an end given as a duration is
// counted from the start.
TvFreeBusy VersitToFreeBusy(const std::string& Text);

}  // namespace gs
