#include "smtp/SMTPUnitMessageFiles.h"

#include <algorithm>

#include "Components/Lib/StringUnitText.h"
#include "mime/MimeUnit.h"

namespace gs {

bool ParseSourceRoute(std::string& Address, std::string& FirstHop) {
  if (Address.empty()) return false;
  const size_t at = Address.find('@');
  const bool routed = (at == 1 && Address[0] == '<') || at == 0;
  if (!routed || Address.find(':') == std::string::npos) return false;

  const std::string bare = ExtractAddress(Address, true);
  char separator = ':';
  const size_t comma = bare.find(',');
  if (comma != std::string::npos && bare.find(' ') > comma) separator = ',';
  const size_t end = bare.find(separator);
  if (bare.empty() || bare[0] != '@' || end == std::string::npos) return false;

  std::string hop = Trim(std::string_view(bare).substr(1, end - 1));
  std::replace(hop.begin(), hop.end(), '#', ':');
  if (hop.size() >= 2 && hop.front() == '[' && hop.back() == ']') hop = Trim(std::string_view(hop).substr(1, hop.size() - 2));
  FirstHop = hop;
  Address = ExtractAddress(bare.substr(end + 1));
  return true;
}

}  // namespace gs
