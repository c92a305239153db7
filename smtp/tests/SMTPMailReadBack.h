// Messages the engine writes, read back by two parsers: ours, and Python's
// email package as a second opinion. Both give the leaf parts in order as
// "type: decoded text" entries.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/MailParser.h"
#include "mime/MimeHeaders.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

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

// Python's email package; skipped locally (failed under CI) without python3.
// Entries are separated by a line of "\x1e".
inline bool ReadBackPython(const std::string& fileName, TReadBack& r) {
  if (FindTool("python3").empty()) {
    if (UnderCI()) ADD_FAILURE() << "python3 is not installed";
    return false;
  }
  static const char* const kProgram =
      "import sys, email, email.policy\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "out = [str(m['subject'] or ''), str(m['from'] or ''), str(m['to'] or '')]\n"
      "for p in m.walk():\n"
      "    if p.is_multipart(): continue\n"
      "    out.append(p.get_content_type() + ': ' + p.get_content())\n"
      "sys.stdout.write('\\n\\x1e\\n'.join(out))\n";
  TChildProcess child;
  TSpawnOptions options;
  options.CaptureOutput = true;
  options.MergeStderr = true;
  if (!child.Start({"python3", "-c", kProgram, fileName}, options)) return false;
  std::string out;
  child.ReadOutput(out, 60000);
  if (!child.Wait(60000) || child.ExitCode() != 0) {
    ADD_FAILURE() << "python3 could not read " << fileName << ": " << out;
    return false;
  }
  std::vector<std::string> items;
  for (size_t start = 0;;) {
    const size_t end = out.find("\n\x1e\n", start);
    items.push_back(out.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 3;
  }
  if (items.size() < 3) return false;
  r.Subject = items[0];
  r.From = items[1];
  r.To = items[2];
  r.Parts.assign(items.begin() + 3, items.end());
  return true;
}

}  // namespace gs::test
