// Part of unit VersitTypes: how text values are escaped and parameter values
// quoted in both formats.
#include <algorithm>

#include "Components/Lib/ByteScan.h"
#include "Components/Lib/HeaderText.h"
#include "versit/VersitTypes.h"

namespace gs {

namespace {

// The bytes before the first one the 8-bit text form does not write as it
// is: control bytes but TAB, and the three it escapes.
size_t Plain8bitLength(std::string_view text) { return PlainPrefixLength<true, ',', ';', '\\'>(text); }

}  // namespace

std::string EscapeVersitText(const std::string& Text, TVersitFormat Format) {
  std::string out;
  AppendEscapedVersitText(out, Text, Format);
  return out;
}

void AppendEscapedVersitText(std::string& out, std::string_view Text, TVersitFormat Format) {
  if (Text.empty()) return;  // the empty fields of structured values
  if (Format == vf8bit) {
    // Most values have nothing to escape: they go in whole, with no room
    // made for escapes first.
    const size_t clean = Plain8bitLength(Text);
    if (clean == Text.size()) {
      out.append(Text);
      return;
    }
    out.reserve(out.size() + Text.size() + Text.size() / 8 + 8);
    // Runs of bytes that stay as they are go in whole.
    size_t run = 0;
    for (size_t i = clean; i < Text.size(); i += 1 + Plain8bitLength(Text.substr(i + 1))) {
      const char ch = Text[i];
      out.append(Text, run, i - run);
      run = i + 1;
      if (ch == '\n') {
        out += "\\n";
      } else if (ch == ',' || ch == ';' || ch == '\\') {
        out += '\\';
        out += ch;
      } else if (ch != '\r') {
        out += ' ';
      }
    }
    out.append(Text, run, std::string::npos);
    return;
  }
  out.reserve(out.size() + Text.size() + Text.size() / 8 + 8);
  bool encode = false;
  for (char ch : Text) {
    if (static_cast<uint8_t>(ch) >= 0x80 || ch == '\n') {
      encode = true;
      break;
    }
  }
  std::string encoded;
  std::string_view source = Text;
  if (encode) {
    encoded = QuotedPrintableEncode(std::string(Text), false, false, false);
    source = encoded;
  }
  for (char ch : source) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (ch == '\\' || ch == ';') {
      out += '\\';
      out += ch;
    } else if (ch == '\r' && !encode) {
      // A lone CR (a line break makes the value quoted-printable, where it
      // is =0D) is dropped, as the 8-bit form drops it: written as it is,
      // it sat inside the property line.
    } else if (c < 32 && ch != '\t' && ch != '\n' && ch != '\r') {
      out += ' ';
    } else {
      out += ch;
    }
  }
}

std::string UnescapeVersitText(const std::string& Text) {
  std::string out;
  AssignUnescapedVersitText(out, Text);
  return out;
}

void AssignUnescapedVersitText(std::string& out, std::string_view text) {
  out.clear();
  size_t slash = text.find('\\');
  if (slash == std::string_view::npos) {
    out.append(text);  // most values have nothing escaped
    return;
  }
  out.reserve(text.size());  // the text never grows: one allocation at most
  for (size_t at = 0;; slash = text.find('\\', at)) {
    if (slash == std::string_view::npos || slash + 1 == text.size()) {
      out.append(text.substr(at));
      return;
    }
    out.append(text.substr(at, slash - at));
    const char next = text[slash + 1];
    if (next == 'n' || next == 'N')
      out += "\r\n";
    else
      out += next;
    at = slash + 2;
  }
}

std::string QuoteVersitParam(const std::string& Value) {
  std::string out;
  AppendQuotedVersitParam(out, Value);
  return out;
}

namespace {
// The bytes of a parameter value that one property line can carry: a line
// break (CR, LF or CR LF) would end the line and start a property of the
// sender's choosing, so it becomes one space; NUL and double quotes are
// left out. Quoted when it holds a byte of quoteFor, or starts or ends with
// a blank or control byte, which a reader trims from a bare value.
void AppendParamBytes(std::string& out, std::string_view Value, std::string_view quoteFor) {
  const size_t start = out.size();
  size_t at = 0;
  for (size_t i = 0; i < Value.size(); ++i) {
    const char ch = Value[i];
    if (ch != '\r' && ch != '\n' && ch != '\0' && ch != '"') continue;
    out.append(Value, at, i - at);
    if (ch == '\r' || ch == '\n') {
      out += ' ';
      if (ch == '\r' && i + 1 < Value.size() && Value[i + 1] == '\n') ++i;
    }
    at = i + 1;
  }
  out.append(Value, at, Value.size() - at);
  const std::string_view written = std::string_view(out).substr(start);
  const auto trimmed = [](char c) { return static_cast<uint8_t>(c) <= ' '; };
  if (written.find_first_of(quoteFor) != std::string_view::npos ||
      (!written.empty() && (trimmed(written.front()) || trimmed(written.back())))) {
    out.insert(start, 1, '"');
    out += '"';
  }
}
}  // namespace

void AppendQuotedVersitParam(std::string& out, std::string_view Value) { AppendParamBytes(out, Value, ":;,"); }

void AppendVerbatimVersitParam(std::string& out, const std::string& Value) { AppendParamBytes(out, Value, ":;"); }

}  // namespace gs
