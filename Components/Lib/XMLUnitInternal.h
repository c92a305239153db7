// Helpers shared by the files of unit XMLUnit.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace gs {

// Bytes that escaping changes (in HTML mode spaces as well).
inline constexpr auto kXMLEscapedBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 32; ++c) t[c] = true;
  t['&'] = t['<'] = t['>'] = t['"'] = t['\''] = true;
  return t;
}();

// Appends Text escaped as XMLEncodeText(Text, xetXML, HTML) would.
void AppendXMLEncoded(std::string& out, std::string_view Text, bool HTML);

}  // namespace gs
