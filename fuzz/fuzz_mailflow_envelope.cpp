// MDA queue envelopes from outside bytes: read into a record whose texts
// stay within their capacities; a record that writes again reads back to
// the same public block, recipients and attributes, and no written line
// holds a line break.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/MailQueueUnit.h"
#include "smtp/SMTPUnit.h"
#include "Components/Lib/UtilsUnit.h"

// The outside bytes are read into one record, that record is written to a second file, and the
// second file is read into another record to compare with the first. The flag of
// SerializeQueueEnvelope picks the direction: true reads, false writes.
GS_FUZZ_START_UNITS()

namespace {

// A record that was read holds a dedupe object, which is given back here once the record is done
// with.
void Release(gs::TSMTPConnection& c) {
  if (c.DedupeObject) gs::TDedupeObject::Release(c.DedupeObject);
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = gs::fuzz::ScratchFolder() + "envelope.dat";
  const std::string again = gs::fuzz::ScratchFolder() + "again.dat";
  gs::SaveStringToFile(std::string(reinterpret_cast<const char*>(data), size), path, false, false, true, false);

  gs::TSMTPConnection c;
  // Only an empty file may fail to read, and then no dedupe object may be left behind.
  if (!gs::SerializeQueueEnvelope(c, path, true)) {
    FUZZ_CHECK(size == 0 && !c.DedupeObject);
    return 0;
  }
  FUZZ_CHECK(c.DedupeObject != nullptr);
  FUZZ_CHECK(c.RemoteAddress.size() <= 63 && c.Host.size() <= 63 && c.From.size() <= 255);
  FUZZ_CHECK(c.Attributes.size() <= size);

  if (gs::SerializeQueueEnvelope(c, again, false)) {
    const std::string text = gs::LoadFileToString(again, false, true, false);
    size_t lines = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
    // Every CR LF in the file is counted, so one carried inside a value would make eight and fail.
    FUZZ_CHECK(lines == 7 && text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
    gs::TSMTPConnection r;
    FUZZ_CHECK(gs::SerializeQueueEnvelope(r, again, true));
    FUZZ_CHECK(!HasLineBreak(r.Recipient));
    // A recipient text with a line break is still written but cannot come back equal, so the
    // comparison is left out for it.
    if (!HasLineBreak(c.Recipient)) {
      FUZZ_CHECK(r.Recipient == c.Recipient);
      FUZZ_CHECK(gs::PackPublicBlock(r).Bytes() == gs::PackPublicBlock(c).Bytes());
      FUZZ_CHECK(r.Attributes.size() == c.Attributes.size());
      for (size_t i = 0; i < r.Attributes.size(); ++i) {
        FUZZ_CHECK(r.Attributes[i].Notify == c.Attributes[i].Notify);
        FUZZ_CHECK(r.Attributes[i].Folder == c.Attributes[i].Folder);
        FUZZ_CHECK(r.Attributes[i].Action == c.Attributes[i].Action);
      }
    }
    Release(r);
  } else {
    // A write may be refused only for a break in the sender, or in the dynamic host when the
    // record forwards to a host.
    FUZZ_CHECK(HasLineBreak(c.From) || (c.ForwardToHost && HasLineBreak(c.DynamicHost)));
  }
  Release(c);
  return 0;
}
