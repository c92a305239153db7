// For harnesses whose code composes mail: the messages are caught where
// delivery would hand them to the outgoing spool and checked as every
// message the server makes must be: neither the envelope nor the header
// block carries a NUL or a CR or LF that does not end a line.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "Components/Lib/StringUnitText.h"
#include "fuzz/FuzzCheck.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitEntries.h"

namespace gs::fuzz {

// Messages caught so far.
inline int& ComposedCount() {
  static int count = 0;
  return count;
}

inline void CheckComposedMessage(const TSMTPConnection& c, const std::string& recipients) {
  ++ComposedCount();
  FUZZ_CHECK(!HoldsLineBreakOrNul(c.From));
  FUZZ_CHECK(!HoldsLineBreakOrNul(recipients));
  std::ifstream in(c.FileName, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.find("\r\n\r\n");
  const std::string header = text.substr(0, end == std::string::npos ? text.size() : end + 2);
  FUZZ_CHECK(header.find('\0') == std::string::npos);
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == '\r') FUZZ_CHECK(i + 1 < header.size() && header[i + 1] == '\n');
    if (header[i] == '\n') FUZZ_CHECK(i > 0 && header[i - 1] == '\r');
  }
}

// Serves the spool entry of delivery with the check.
inline void CatchComposedMail() {
  TSMTPDeliveryEntries e = SMTPDeliveryEntries();
  e.HandleForwards = [](TSMTPConnection& c, const std::string& recipients, const std::string&, bool, bool, bool) {
    CheckComposedMessage(c, recipients);
    return true;
  };
  SetSMTPDeliveryEntries(e);
}

}  // namespace gs::fuzz
