#include "voip/SIPConference.h"

#include "accounts/DomainUnitCore.h"
#include "mime/MimeUnitAddress.h"

namespace gs {

namespace {

// Every byte but letters, digits and "_" behind a backslash: PCRE takes an
// escaped non-alphanumeric byte literally.
std::string EscapeRegExText(const std::string& Text) {
  std::string out;
  out.reserve(Text.size() * 2);
  for (const char c : Text) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' ||
                       b >= 0x80;
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool IsConferenceConfigured() {
  const TVoIPSettings& settings = VoIPSettings();
  return settings.ConferenceEnabled && !settings.ConferenceAddress.empty();
}

std::string ConferenceRulePattern() {
  const std::string& address = VoIPSettings().ConferenceAddress;
  std::string domain = GetAddressDomain(address);
  if (domain.empty()) domain = DomainByIndex(0);
  return "^" + EscapeRegExText(GetAddressLocalPart(address)) + "\\*.*@" + EscapeRegExText(domain) + "$";
}

}  // namespace gs
