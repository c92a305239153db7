/*
 * Derives a message's host from its request address and keeps its target list free of repeated
 * Contacts.
 */
#include "voip/SIPUnitInfo.h"

#include "Components/Lib/StringUnitText.h"

namespace gs {

namespace {

bool StartsWithSIPSchemeAnyCase(const std::string& uri) {
  return SameTextAscii(std::string_view(uri).substr(0, 4), "sip:") ||
         SameTextAscii(std::string_view(uri).substr(0, 5), "sips:");
}

}  // namespace

void TSIPInfo::UpdateHost() {
  const size_t at = URIAddress.find('@');
  Host = at == std::string::npos ? URIAddress : URIAddress.substr(at + 1);
}

intptr_t TSIPInfo::AddTarget(const std::string& URI, const std::string& Route) {
  // The scheme is added before the comparison, so "bob@host" finds an existing "sip:bob@host". SIP
  // must be set by then, as ParseData does; an empty URI stays empty.
  const std::string uri = URI.empty() || StartsWithSIPSchemeAnyCase(URI) ? URI : SIP + URI;
  for (size_t i = 0; i < Targets.size(); ++i)
    if (Targets[i].Contact == uri) return static_cast<intptr_t>(i);
  TSIPCallTarget target;
  target.Contact = uri;
  target.Route = Route;
  Targets.push_back(std::move(target));
  return static_cast<intptr_t>(Targets.size() - 1);
}

}  // namespace gs
