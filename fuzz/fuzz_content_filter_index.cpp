// Content-filter conditions over outside bytes: the bytes as a message file
// scanned once for every indexed condition kind (body, attachment names,
// strip, rename, spam words), as a time-condition text and as a ";"-list of
// a contain-list pattern. The first byte picks the flags of the conditions.
#include <cstdint>
#include <string>

#include "Components/Lib/UtilsUnit.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "security/ContentFilterConditions.h"
#include "smtp/SMTPUnit.h"

// Runs one input through two routes. The bytes after the first become a scratch message file,
// which a fixed table of conditions scans into a shared record; lookups then read that record
// before it is freed. The same bytes next serve as condition text, matched against fixed values
// without the file or record.
GS_FUZZ_START_UNITS()

namespace {

// With andOp set, the condition is joined by AND and wrapped in its own bracket pair, so the table
// mixes grouped and plain entries.
gs::TContentFilterCondition Header(gs::THeaderType h, gs::TContainType t, const std::string& pattern,
                                   uint8_t flags, bool andOp) {
  gs::TContentFilterCondition c;
  c.HeaderType = h;
  c.ContainType = t;
  c.Contain = pattern;
  c.StringAttrib = flags;
  c.OperatorAnd = andOp;
  c.BracketsLeft = andOp ? 1 : 0;
  c.BracketsRight = andOp ? 1 : 0;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte, data[0] would be out of bounds and size - 1 would wrap around.
  if (size == 0) return 0;
  // Keeps the low five bits: 0xE3 gives 0x03.
  const uint8_t flags = data[0] & 0x1F;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string path = gs::fuzz::ScratchFolder() + "index.eml";
  gs::SaveStringToFile(text, path, false, false, true, false);
  gs::TSMTPConnection c;
  c.FileName = path;
  const gs::TContentFilterConditions conditions = {
      Header(gs::htBody, gs::ctContain, "offer", flags, false),
      Header(gs::htBodyA, gs::ctNoRegEx, "(a|b)+c", flags, true),
      Header(gs::htAttachment, gs::ctEnd, ".exe", flags, false),
      Header(gs::htHasAttachment, gs::ctIs, "", flags, false),
      Header(gs::htStripAttachment, gs::ctContain, "strip", flags, false),
      Header(gs::htRenameAttachment, gs::ctContain, "new-*;ren", flags, true),
      Header(gs::htSpamProcess, gs::ctIs, "", flags, false),
      Header(gs::htSubject, gs::ctContainList, "a;b;;c", flags, false),
      Header(gs::htCustom, gs::ctIs, "X-Any: value", flags, false),
  };
  gs::TContentFilterRecord record;
  gs::MatchContentFilterConditions(c, conditions, record);
  // Must run between the scan that fills the record and the call that frees it.
  for (const gs::TContentFilterCondition& k : conditions)
    gs::LookupConditionIndex(c, k.HeaderType, k.ContainType, k.StringAttrib, k.Contain, record);
  FUZZ_CHECK(record.HasTextPart >= 0 && record.HasHTMLPart >= 0 && record.Base64PartsCount >= 0);
  gs::FreeContentFilterRecord(record);
  FUZZ_CHECK(record.Filters.empty() && !record.WordList);

  const gs::TTimeCondition time = gs::DecodeTimeCondition(text);
  // A fixed time instead of the clock keeps a failing input reproducible.
  gs::TimeConditionHolds(time, 46000.5);
  gs::MatchContainText(gs::ctContainList, text, "some text to look in", flags, true);
  // Here the input is the expression itself, so malformed patterns reach the matcher too.
  gs::MatchContainText(gs::ctRegEx, text, "subject", flags, true);
  return 0;
}
