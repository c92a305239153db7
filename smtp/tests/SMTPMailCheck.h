// Second opinions on the mail the server composes: Python's email package
// parses a message file and reports its part tree, its defects, the named
// headers (decoded) and the fields of delivery-status parts, one item a line.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "smtp/tests/SMTPDeliveryFixture.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

inline constexpr const char* kEmailPackageReport = R"PY(
import sys
from email import message_from_bytes, policy
msg = message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
out = []
for name in sys.argv[2:]:
    for value in msg.get_all(name, []):
        out.append('%s: %s' % (name, str(value)))
def walk(part, depth):
    out.append('part %d %s' % (depth, part.get_content_type()))
    for defect in part.defects:
        out.append('defect %s' % type(defect).__name__)
    if part.get_content_type() == 'message/delivery-status':
        for block in part.get_payload():
            for key, value in block.items():
                out.append('field %s: %s' % (key, value))
        return
    if part.get_content_type() == 'text/plain':
        for line in part.get_content().splitlines():
            out.append('text %s' % line)
    if part.is_multipart():
        for child in part.get_payload():
            walk(child, depth + 1)
walk(msg, 0)
sys.stdout.write('\n'.join(out) + '\n')
)PY";

// The report lines of File; false (with a test failure under CI, or a skip
// note) when python3 is missing or failed.
inline bool EmailPackageReport(const std::string& File, const std::vector<std::string>& Headers,
                               std::vector<std::string>& Lines) {
  Lines.clear();
  if (FindTool("python3").empty()) {
    if (UnderCI()) ADD_FAILURE() << "python3 is not installed";
    return false;
  }
  TChildProcess child;
  std::vector<std::string> argv = {"python3", "-c", kEmailPackageReport, File};
  argv.insert(argv.end(), Headers.begin(), Headers.end());
  TSpawnOptions options;
  options.CaptureOutput = true;
  options.MergeStderr = true;
  std::string out;
  if (!child.Start(argv, options)) {
    ADD_FAILURE() << "python3 did not start";
    return false;
  }
  child.ReadOutput(out, 60000);
  const bool ended = child.Wait(60000) && child.ExitCode() == 0;
  EXPECT_TRUE(ended) << out;
  if (!ended) return false;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    Lines.push_back(out.substr(start, end - start));
  return true;
}

inline bool HasLine(const std::vector<std::string>& Lines, const std::string& Line) {
  return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
}

// The lines that start with Prefix.
inline std::vector<std::string> LinesStarting(const std::vector<std::string>& Lines, const std::string& Prefix) {
  std::vector<std::string> found;
  for (const std::string& line : Lines)
    if (line.rfind(Prefix, 0) == 0) found.push_back(line);
  return found;
}

// A delivery test that keeps a copy of every message handed to the outgoing
// spool (Sent), with its envelope sender and nesting depth.
class TSentMailTest : public TDeliveryTest {
protected:
  void SetUp() override {
    TDeliveryTest::SetUp();
    Entries.OnForward = [this](TSMTPConnection& n) {
      const std::string copy = Dir / ("sent" + std::to_string(Sent.size()) + ".eml");
      ASSERT_TRUE(CopyFileUtf8(n.FileName, copy, false, true, false));
      Sent.push_back(copy);
      Envelopes.push_back(n.From);
      Recipients.push_back(n.Recipient);
      Depths.push_back(n.RecurseCount);
    };
  }
  std::string SentText(size_t index) const { return TTestContentSecurity::LoadFileText(Sent.at(index)); }
  std::vector<std::string> Sent, Envelopes, Recipients;
  std::vector<int32_t> Depths;
};

}  // namespace gs::test
