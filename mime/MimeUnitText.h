// Part of unit MimeUnit (mime/MimeUnit.h gathers the parts).
// URL and form encoding, name=value parameter lists, small URL and path
// edits, text to HTML and back, wildcard mask lists and the reply splitter.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

class TTopReplyAnalyzer;

// "-", ".", "/", digits and letters as they are, a space as "+" when asked,
// every other byte as "%XX".
std::string URLEncode(const std::string& text, bool spaceAsPlus = false);
// As URLEncode, "/" and space escaped too.
std::string URLEncodeStrict(const std::string& text);
// UTF-8 text with every UTF-16 unit above 0x7F as "%uXXXX" and other unsafe
// bytes as "%XX".
std::string EscapeUnicodeURL(const std::string& text);

// Reads (set False) the URL-decoded value of name in a list of name=value
// items joined by separator, or (set True) returns the list with the item
// set to newValue, added, or removed for an empty newValue.
std::string URLParamValue(const std::string& name, const std::string& list, char separator, bool set,
                          const std::string& newValue, bool ignoreCase, bool* found = nullptr);
// An "&" list with only the last item of each name (ignoring case), in
// reverse order.
std::string RemoveDuplicateParams(const std::string& list);
// The part of a URL after "://" up to the next "/".
std::string GetURLHost(const std::string& url);

// Plain text as HTML: specials escaped, runs of spaces kept, LF as <br>.
std::string TextToHTML(const std::string& text);
// The text of an HTML document as UTF-8, read in its meta charset or else in
// defaultCharset.
std::string HTMLToUTF8Text(const std::string& html, const std::string& defaultCharset);
// Case-sensitive wildcard match against one mask, or with isList against any
// of the ";"-separated masks.
bool MatchesWildcardList(const std::string& text, const std::string& masks, bool isList);

// The process-wide reply splitter (none by default; not owned).
void SetTopReplyAnalyzer(TTopReplyAnalyzer* analyzer);
// Splits a reply from its quoted part with that splitter; False with empty
// outputs when none is set.
bool SplitTopReply(const std::string& text, std::string& reply, std::string& quoted);

}  // namespace gs
