// The filter feed HTML passes before it goes into a message: libxml2's
// HTML parser (loaded at run time) reads the fragment; script, style,
// iframe, object and embed elements go with their content (embed is void:
// what follows it stays), "on..." attributes go, and URL attributes of any
// scheme but http and https go.
// Without the library the fragment is escaped as plain text.
#pragma once

#include <string>

namespace gs {

inline constexpr const char* kLibXml2Names[] = {"libxml2.so.2", "libxml2.so"};

// The filtered fragment (UTF-8 in, UTF-8 out).
std::string FilterFeedHTML(const std::string& HTML);
// Whether the HTML library is loaded (it is tried on the first use).
bool FeedHTMLLibraryLoaded();

// The unit: the library's state, unloaded at the finalisation.
void InitializeFeedHTMLFilter();
void FinalizeFeedHTMLFilter();

}  // namespace gs
