// Messages the engine writes, read back by our MIME parser: the leaf parts
// in order as "type: decoded text" entries (Python's email package gives
// the second opinion, SMTPMailCheck.h).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/MailParser.h"
#include "mime/MimeHeaders.h"

namespace gs::test {

struct TReadBack {
  std::string Subject, From, To;
  std::vector<std::string> Parts;  // "text/plain: body" of every leaf part
};

inline void CollectLeaves(TMailStructure& part, std::vector<std::string>& out) {
  if (part.PartCount() > 0) {
    for (int32_t i = 0; i < part.PartCount(); ++i) CollectLeaves(*part.Part(i), out);
    return;
  }
  TContentTypeHeader* ct = part.ContentType(false);
  out.push_back((ct ? ct->MimeType() : std::string("text/plain")) + ": " + part.BodyText(false));
}

// Our parser; the file holds no dot-stuffing.
inline TReadBack ReadBackOurs(const std::string& fileName) {
  TReadBack r;
  TRetained<TMailParser> msg(TMailParser::ParseFile(fileName, false));
  if (!msg) return r;
  r.Subject = msg->GetHeaderFirstAnsiString("Subject: ");
  r.From = msg->GetHeaderFirstAnsiString("From: ");
  r.To = msg->GetHeaderFirstAnsiString("To: ");
  CollectLeaves(*msg, r.Parts);
  return r;
}

}  // namespace gs::test
