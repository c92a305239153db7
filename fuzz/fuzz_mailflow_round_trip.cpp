// Queue envelopes written from a record and read back (arbitrary bytes: the
// first says whether the message goes to a forced host, the next two seed
// the recipients' actions; the rest is cut at "\n--\n" into the sender, the
// host, the client address, the recipient list, the recipients' notify and
// folder texts ("\1" between recipients, "\2" between the two), the forced
// hosts and the forwarding source): the writer refuses a sender, or forced
// hosts, holding a line break, and leaves out a recipient or an optional
// text that holds one; all else reads back as written.
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/MailQueueUnit.h"
#include "smtp/SMTPUnit.h"

GS_FUZZ_START_UNITS()

namespace {

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

std::vector<std::string> Split(const std::string& text, char mark) {
  std::vector<std::string> pieces;
  gs::SplitToArray(text, mark, pieces, false);
  return pieces;
}

void Release(gs::TSMTPConnection& c) {
  if (c.DedupeObject) gs::TDedupeObject::Release(c.DedupeObject);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::vector<std::string> fields =
      gs::fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data) + 3, size - 3), 7);
  fields.resize(7);
  gs::TSMTPConnection c;
  c.ForwardToHost = data[0] & 1;
  c.From = fields[0];
  c.Host = fields[1];
  c.RemoteAddress = fields[2];
  c.Recipient = fields[3];
  const std::vector<std::string> recipients = Split(c.Recipient, ';');
  c.Recipients = static_cast<uint16_t>(recipients.size());
  for (const std::string& entry : Split(fields[4], '\1')) {
    const std::vector<std::string> texts = Split(entry, '\2');
    gs::TSMTPAttribute& a = c.Attributes.emplace_back();
    a.Notify = texts.empty() ? std::string() : texts[0];
    a.Folder = texts.size() > 1 ? texts[1] : std::string();
    a.Action = static_cast<uint16_t>(data[1] * (c.Attributes.size() + 1));
    a.Distributivity = static_cast<uint16_t>(data[2] >> (c.Attributes.size() % 8) & 1);
  }
  c.DynamicHost = fields[5];
  c.ForwardingSource = fields[6];

  const std::string file = gs::fuzz::ScratchFolder() + "envelope.dat";
  const bool refused = HasLineBreak(c.From) || (c.ForwardToHost && HasLineBreak(c.DynamicHost));
  FUZZ_CHECK(gs::SerializeQueueEnvelope(c, file, false) == !refused);
  if (refused) return 0;

  // What the writer gives: the recipients without a line break, each with
  // the attributes at its place; the attributes past the list as they are.
  std::string written;
  std::vector<gs::TSMTPAttribute> attributes;
  bool skipped = false;
  for (const std::string& entry : recipients) skipped = skipped || HasLineBreak(entry);
  for (size_t i = 0; i < std::max(recipients.size(), c.Attributes.size()); ++i) {
    if (skipped && i < recipients.size() && HasLineBreak(recipients[i])) continue;
    if (skipped && i < recipients.size()) written += recipients[i] + ";";
    if (i < c.Attributes.size()) attributes.push_back(c.Attributes[i]);
  }
  if (!skipped) written = c.Recipient;

  gs::TSMTPConnection r;
  FUZZ_CHECK(gs::SerializeQueueEnvelope(r, file, true));
  FUZZ_CHECK(r.Recipient == written);
  c.Recipients = static_cast<uint16_t>(Split(written, ';').size());
  FUZZ_CHECK(gs::PackPublicBlock(r).Bytes() == gs::PackPublicBlock(c).Bytes());
  FUZZ_CHECK(r.RemoteAddress == (HasLineBreak(c.RemoteAddress) ? "" : c.RemoteAddress.substr(0, 63)));
  FUZZ_CHECK(r.Attributes.size() == attributes.size());
  for (size_t i = 0; i < attributes.size(); ++i) {
    FUZZ_CHECK(r.Attributes[i].Notify == attributes[i].Notify);
    FUZZ_CHECK(r.Attributes[i].Folder == attributes[i].Folder);
    FUZZ_CHECK(r.Attributes[i].Action == attributes[i].Action);
    FUZZ_CHECK(r.Attributes[i].Distributivity == attributes[i].Distributivity);
  }
  // Forced hosts left empty read as the host.
  if (!HasLineBreak(c.DynamicHost) && !c.DynamicHost.empty()) FUZZ_CHECK(r.DynamicHost == c.DynamicHost);
  FUZZ_CHECK(r.ForwardingSource == (HasLineBreak(c.ForwardingSource) ? "" : c.ForwardingSource));
  Release(r);
  Release(c);
  return 0;
}
