// Recipient-list texts of arbitrary bytes given to a record: the count
// matches the entries, no entry is empty or the null address, the entry
// past the last is empty, and picking items of the raw text never yields a
// separator. The first byte chooses whether "xmpp:" and "sms:" entries are
// split off (no instant-message or SMS service answers here).
#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "smtp/SMTPUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  const bool splitIM = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  gs::TSMTPConnection c;
  c.From = "<ann@example.org>";
  gs::SetMessageRecipients(c, text, splitIM, (data[0] & 2) ? "<override@example.org>" : "", false, false);
  FUZZ_CHECK(c.State == gs::stDataDone);
  FUZZ_CHECK(static_cast<size_t>(std::count(c.Recipient.begin(), c.Recipient.end(), ';')) == c.Recipients);
  for (int32_t i = 0; i < c.Recipients; ++i) {
    const std::string entry = gs::GetListItem(c.Recipient, i);
    FUZZ_CHECK(!entry.empty() && entry != gs::kNullSender);
    FUZZ_CHECK(entry.front() == '<');
    if (splitIM) FUZZ_CHECK(entry.find(gs::kXMPPAddressMark) == std::string::npos);
  }
  FUZZ_CHECK(gs::GetListItem(c.Recipient, c.Recipients).empty());
  FUZZ_CHECK(c.From == "<ann@example.org>" || c.From == "<override@example.org>");

  for (const int32_t index : {-1, 0, 1, 7, 1000}) {
    FUZZ_CHECK(gs::GetListItem(text, index).find(';') == std::string::npos);
  }
  return 0;
}
