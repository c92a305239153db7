// File item XML read into a note: no crash or hang; the note always has
// its one attachment entry when the text held an element, its size is the
// value's, and what it reads writes back to a document that reads the same
// file bytes (and the same name, when that has no control bytes; bytes that
// are not UTF-8 come back recoded, as the writer takes them for code-page
// text of an old writer).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzCheck.h"
#include "Components/Lib/StringUnitCore.h"
#include "fuzz/FuzzHarness.h"
#include "versit/FileItems.h"

GS_FUZZ_START_UNITS("Europe/Berlin")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  const auto note = gs::XMLToFileNote(xml);
  FUZZ_CHECK(note != nullptr);
  FUZZ_CHECK(note->Attachments.size() <= 1);
  if (note->Attachments.empty()) return 0;
  const gs::TvAttachment& a = note->Attachments[0];
  FUZZ_CHECK(a.Size == static_cast<int64_t>(a.Value.size()));
  FUZZ_CHECK(a.Value.size() <= xml.size());
  const auto back = gs::XMLToFileNote(gs::FileNoteToXML(*note, 0));
  // The file travels in Base64 whatever its bytes; a name holding control
  // bytes has no form in XML text, so only a plain one must come back.
  bool plainName = true;
  for (char c : note->Summary) plainName = plainName && static_cast<unsigned char>(c) >= 0x20;
  std::string name = note->Summary;
  gs::RecodeInvalidUTF8(name);
  FUZZ_CHECK(!plainName || back->Summary == name);
  FUZZ_CHECK(back->Attachments.size() == 1 && back->Attachments[0].Value == a.Value);
  return 0;
}
