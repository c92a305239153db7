// Note items from devices: plain text (TextToVNote) and the mobile-sync and
// SIF XML of a note, read into a fresh or a stored note (EASNoteToVNote)
// under every option that changes the reading. Each vNote written reads
// back and settles after one round, and the note sent back to a device is
// XML that parses, in well-formed UTF-8.
#include <cstdint>
#include <string>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/XMLUnit.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "versit/EASNotes.h"

GS_FUZZ_START_UNITS("Europe/Berlin")

namespace {

constexpr char kStoredNote[] =
    "BEGIN:VNOTE\r\nVERSION:1.1\r\nSUMMARY:Stored\r\nBODY:Kept body\r\nCATEGORIES:a,b\r\n"
    "X-EVENT-LOCATION:Room 1\r\nCLASS:PRIVATE\r\nEND:VNOTE\r\n";

// The note read from text and written again settles after that round:
// reading and writing it once more gives the same text. (The first round
// may lose what the reader trims, such as blanks that end a value.)
std::string Round(const std::string& vnote) {
  gs::TvNote note;
  FUZZ_CHECK(note.SetVersit(vnote));
  return note.GetVersit(true);
}

void CheckSettles(const std::string& vnote) {
  const std::string once = Round(vnote);
  FUZZ_CHECK(Round(once) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  CheckSettles(gs::TextToVNote(text));

  const bool eas = flags & 1;
  int32_t options = 0;
  if (flags & 2) options |= gs::easStructuredBody;
  if (flags & 4) options |= gs::easFullItem;
  if (flags & 8) options |= gs::easNotesAsCalendar;
  if (flags & 16) options |= gs::easNotesAsTasks;
  if (flags & 32) options |= gs::easHTMLBody;
  gs::TvNote stored;
  if (flags & 64) FUZZ_CHECK(stored.SetVersit(kStoredNote));
  const std::string vnote = gs::EASNoteToVNote(text, eas, options, (flags & 64) ? &stored : nullptr);
  if (vnote.empty()) return 0;
  CheckSettles(vnote);

  gs::TvNote read;
  FUZZ_CHECK(read.SetVersit(vnote));
  const std::string xml = gs::VNoteToEASXML(read, eas, options);
  std::string recoded = xml;
  gs::RecodeInvalidUTF8(recoded);
  FUZZ_CHECK(recoded == xml);
  gs::TXMLObject doc;
  FUZZ_CHECK(doc.ParseXML(xml));
  return 0;
}
