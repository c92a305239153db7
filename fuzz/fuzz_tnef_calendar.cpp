// The binary meeting values of TNEF mail: recurrence blobs, time-zone
// definitions and global object ids. A blob never yields more items than
// its bytes can hold, and the whole meeting path (through a recording
// calendar) takes any bytes without crashing.
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "mime/MimeStructure.h"
#include "mime/TNEFParserCalendar.h"
#include "mime/tests/TNEFCalendarRecorder.h"
#include "platform/DataFields.h"
#include "plugin/UnitTable.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::InitializeUnits();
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
  const char* appointment = "{00062002-0000-0000-C000-000000000046}";
  meeting.ApplySysTime(*gs::FindTNEFNamedProperty(appointment, 0x820D), 46000.4);
  meeting.ApplyBinary(*gs::FindTNEFNamedProperty(appointment, 0x825E), bytes);
  meeting.ApplyBinary(*gs::FindTNEFNamedProperty(appointment, 0x8216), bytes);
  try {
    meeting.ApplyBinary(*gs::FindTNEFNamedProperty("{6ED8DA90-450B-101B-98DA-00AA003F1305}", 0x0003), bytes);
  } catch (const gs::EConvertError&) {
    // An impossible date in the id ends a decode; that is its defined result.
  }
  gs::TMailStructure message;
  meeting.Finish(message, nullptr, "", "text/plain");
  meeting.Calendar()->GetVersit();
  return 0;
}
