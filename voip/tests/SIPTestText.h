// SIP and SDP texts as tests write them: with "\n" in the source, CR LF on
// the wire.
#pragma once

#include <string>
#include <vector>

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

// The header names of a message, in order (up to the blank line).
inline std::vector<std::string> HeaderNames(const std::string& message) {
  std::vector<std::string> names;
  size_t line = message.find("\r\n");
  while (line != std::string::npos && line + 2 < message.size() && message.compare(line + 2, 2, "\r\n") != 0) {
    const size_t start = line + 2;
    names.push_back(message.substr(start, message.find(':', start) - start));
    line = message.find("\r\n", start);
  }
  return names;
}

}  // namespace gs::test
