// Parsing and saving messages held in strings, for the model's suites.
#pragma once

#include <string>

#include "mime/MailParser.h"

namespace gs::test {

// Turns a string into a parsed message and a message back into a string, so a suite can compare
// what went in with what comes out. The text passes through a string stream and a stream reader
// into the parser, and the result is held in a TRetained. The sample message below nests a
// multipart and a whole message inside a multipart, so one parse meets each of those shapes.
inline TRetained<TMailParser> ParseText(const std::string& text, bool onlyHeaders = false) {
  return TRetained<TMailParser>(TMailParser::Parse(new TStreamReader(new TStringStream(text), true), true, onlyHeaders));
}

// Saving goes into a new local string, so two saves of one message can be compared without text
// left over from the first.
inline std::string SaveText(TMailStructure& msg) {
  std::string out;
  msg.SaveToString(out, false);
  return out;
}

// A message of two text parts, a nested alternative and an attached message.
inline const std::string kMixedMessage =
    "From: A <a@example.org>\r\n"
    "To: b@example.org\r\n"
    "Subject: mixed\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "This is a preamble.\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "plain text\r\n"
    "--inner\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>html</p>\r\n"
    "--inner--\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inner message\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "inner body\r\n"
    "--outer\r\n"
    "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
    "\r\n"
    "AAECAwQF\r\n"
    "--outer--\r\n";

}  // namespace gs::test
