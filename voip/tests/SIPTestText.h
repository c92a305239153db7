// SIP and SDP texts as tests write them: with "\n" in the source, CR LF on
// the wire.
#pragma once

#include <string>

namespace gs::test {

// Every LF preceded by a CR.
inline std::string CRLF(const std::string& text) {
  std::string data;
  data.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') data += '\r';
    data += c;
  }
  return data;
}

}  // namespace gs::test
