// The versit value readers over arbitrary text: dates, date-times and
// durations (plain and zoned), zone offsets, VTIMEZONE blocks, both rule
// forms, structured fields and unescaping. No crash; whatever is read writes
// out again; unescaping never grows a text, and escaped 8-bit text unescapes
// to the text it came from.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "versit/VersitTimeZone.h"
#include "versit/VersitValues.h"

GS_FUZZ_START_UNITS("Europe/Berlin")

namespace {

// What unescaping the 8-bit escaped form of text gives: line feeds as CR LF,
// carriage returns dropped, other control bytes but TAB as spaces.
std::string EscapedRoundTrip(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\r\n";
    else if (c == '\r') continue;
    else if (static_cast<uint8_t>(c) < 32 && c != '\t') out += ' ';
    else out += c;
  }
  return out;
}

gs::TvTimeZone Zone() {
  gs::TvTimeZone tz;
  gs::VersitToTimeZone(
      "BEGIN:VTIMEZONE\r\nTZID:Z\r\nBEGIN:STANDARD\r\nTZOFFSETTO:-0500\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
      "DTSTART:19701101T020000\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nTZOFFSETTO:-0400\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nDTSTART:19700308T020000\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE",
      tz, gs::vf8bit);
  return tz;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const gs::TvTimeZone zone = Zone();

  for (uint8_t kind : {gs::vkDate, gs::vkDateTime, gs::vkDuration}) {
    gs::TvTimeFormat format = gs::tfUTC;
    const gs::TDateTime value = gs::VersitToDateTime(text, kind, &format, kind == gs::vkDateTime ? &zone : nullptr);
    FUZZ_CHECK(std::isfinite(value));
    gs::DateTimeToVersit(value, kind, format, &zone);
    gs::DateTimeToVersit(value, kind, gs::tfUTC, nullptr, "", nullptr, nullptr, "yyyy-mm-dd hh:nn:ss");
  }
  const gs::TDateTime offset = gs::VersitToZoneOffset(text);
  FUZZ_CHECK(std::isfinite(offset));
  gs::ZoneOffsetToVersit(offset);

  gs::TvTimeZone tz;
  gs::VersitToTimeZone(text, tz, size % 2 ? gs::vf7bit : gs::vf8bit);
  FUZZ_CHECK(std::isfinite(gs::TimeZoneBias(45000.5, tz, false)));
  gs::TimeZoneToVersit(tz, gs::vf8bit);

  for (gs::TVersitFormat format : {gs::vf8bit, gs::vf7bit}) {
    const gs::TvRecurrence r = gs::VersitToRecurrence(text, format);
    gs::RecurrenceToVersit(r, format);
  }

  FUZZ_CHECK(gs::UnescapeVersitText(text).size() <= text.size());
  FUZZ_CHECK(gs::UnescapeVersitText(gs::EscapeVersitText(text, gs::vf8bit)) == EscapedRoundTrip(text));
  gs::TVersitItem item;
  item.Encoding = static_cast<gs::TVersitEncoding>(size % 4);
  bool more = false;
  std::string fields[6];
  std::string* const parts[] = {&fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &fields[5]};
  const size_t count = gs::GetStructuredFields(text, item, parts, std::size(parts));
  for (int32_t i = 0; i < 6; ++i) {
    FUZZ_CHECK(gs::GetStructuredField(text, i, item, &more) == fields[i]);
    if (static_cast<size_t>(i) < count) FUZZ_CHECK(more == (static_cast<size_t>(i) + 1 < count));
  }
  return 0;
}
