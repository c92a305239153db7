// Part of unit MimeUnit; include MimeUnit.h from outside mime.
// Header lines edited in place in a message or header text, as SIP
// messages are kept: a header name is passed with its colon and blank
// ("Via: "), matched at the start of a line (never the text's first line)
// ignoring ASCII letter case, the colon directly after the name. The header
// block ends at the first empty line (CR LF or a bare LF, as lines end in
// either); the body's lines are never read or edited as headers. A long
// name's SIP compact form ("v: ") is met as TCompactForm says.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gs {

// The compact form of a long SIP header name, colon and blank included
// ("From: " gives "f: "); empty when the name has none. Compared exactly.
std::string_view SIPCompactHeaderName(std::string_view name);

// How the edits below meet a long name's compact form. IfAbsent: its lines
// count only where no line of the long name does (the content filter's
// header directives on mail). SameHeader: the lines of both forms are the
// lines of one header, in their order, as SIP has them.
enum class TCompactForm { IfAbsent, SameHeader };

// The offset of the empty line that ends the header block (the text's first
// line not counted); the text's size when it has none.
size_t HeaderBlockEnd(std::string_view text);

// The offset of the first line that starts with name (trimmed: "Via:") at
// or after the line feed at offset from, before the end of the header
// block; npos when none. Scans line starts only, without copying the text.
size_t FindHeaderLine(std::string_view text, std::string_view name, size_t from = 0);
// FindHeaderLine for the first line under name or its compact form, in one
// scan; lineName (when given) receives the form that line has.
size_t FindSIPHeaderLine(std::string_view text, std::string_view name, size_t from, std::string_view* lineName);

// The value of the header line found at lineStart: the rest of the line
// after the trimmed name with the continuation lines folded under it (each
// line break and the blanks after it read as one blank), trimmed. lineEnd
// receives the offset of the line feed that ends the field (npos on a last
// line without one, whose value is empty).
std::string HeaderLineValue(std::string_view text, size_t lineStart, std::string_view name, size_t* lineEnd);

// Removes the first line of the header that holds a value (first) or every
// line of it, each with its continuation lines and line end. IfAbsent: when
// no line with a value was removed, the compact name is tried. True when a
// line with a value was removed.
bool RemoveHeaderLines(std::string& text, std::string_view name, bool first,
                       TCompactForm form = TCompactForm::IfAbsent);

// Inserts name + trimmed value + CR LF. atTop: before the first line of the
// header (by the name given; SameHeader: of either form), else after the
// first line of the text and
// the lines folded under it. Otherwise at the start of the empty line that
// ends the header block (HeaderBlockEnd), or at the very end when the text
// has none (before a last field without its line feed, which holds no
// value). A first line without a line feed gets one before the new line.
void InsertHeaderLine(std::string& text, std::string_view name, std::string_view value, bool atTop,
                      TCompactForm form = TCompactForm::IfAbsent);

// Sets a header: removes its first line (IfAbsent: or, when there is none,
// the first line of its compact form; SameHeader: the first of either form)
// and inserts name, trimmed value and CR LF where InsertHeaderLine with
// atTop puts it: before the next line of the header when one remains, else
// after the first line of the text.
void SetHeaderLine(std::string& text, std::string_view name, std::string_view value,
                   TCompactForm form = TCompactForm::IfAbsent);

}  // namespace gs
