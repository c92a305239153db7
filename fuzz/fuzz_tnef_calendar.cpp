// The meeting side of TNEF mail: recurrence blobs, time-zone definitions
// and global object ids, and the same bytes as a whole TNEF stream with a
// recording calendar installed (the reader's own harness has none, so it
// never reaches the calendar). A blob never yields more items than its bytes
// can hold; any bytes end in a calendar or a decode error, never a crash.
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mime/MimeStructure.h"
#include "mime/TNEFParserCalendar.h"
#include "mime/TNEFParserUnit.h"
#include "mime/tests/TNEFCalendarRecorder.h"
#include "platform/DataFields.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gs::SetTNEFCalendarFactory(gs::test::MakeRecordedCalendar);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  gs::TTNEFRecurrenceBlob blob;
  if (gs::DecodeRecurrenceBlob(bytes, blob)) {
    FUZZ_CHECK((blob.DeletedInstances.size() + blob.ModifiedInstances.size()) * 4 <= size);
    FUZZ_CHECK(blob.Exceptions.size() * 14 <= size);
  }
  gs::ParseTimeZoneDefinition(bytes);

  gs::TTNEFMeeting meeting;
  meeting.SetMessageClass("IPM.Schedule.Meeting.Request");
  meeting.Charset = "windows-1252";
  meeting.ApplySysTime(*gs::FindTNEFNamedProperty(gs::nsAppointment, 0x820D), 46000.4);
  meeting.ApplyBinary(*gs::FindTNEFNamedProperty(gs::nsAppointment, 0x825E), bytes);
  meeting.ApplyBinary(*gs::FindTNEFNamedProperty(gs::nsAppointment, 0x8216), bytes);
  try {
    meeting.ApplyBinary(*gs::FindTNEFNamedProperty(gs::nsMeeting, 0x0003), bytes);
  } catch (const gs::EConvertError&) {
    // An impossible date in the id ends a decode; that is its defined result.
  }
  gs::TMailStructure message;
  meeting.Finish(message, nullptr, "", "text/plain");
  meeting.Calendar()->GetVersit();

  gs::TRetained<gs::TMailStructure> decoded(new gs::TMailStructure());
  gs::TStringStream stream(bytes);
  gs::TTNEFParser parser;
  try {
    parser.Parse(&stream, decoded.get(), false);
  } catch (const gs::Exception&) {
    // Corrupt streams end in the decoder's or the date conversion's error.
  }
  return 0;
}
