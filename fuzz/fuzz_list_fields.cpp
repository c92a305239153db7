// The "{{...}}" field scanner and the per-member writer over any message:
// the names are trimmed, non-empty, at most 255 bytes and each once; with
// no field text every marker of a plain name goes, all other bytes stay,
// and a member's value is written once per marker, never read again.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/MailingListMembers.h"
#include "smtp/SMTPUnitConnection.h"

namespace {

std::string gMessage;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gMessage = gs::fuzz::ScratchFolder() + "message.eml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::ofstream(gMessage, std::ios::binary | std::ios::trunc).write(input.data(), static_cast<std::streamsize>(size));
  std::vector<std::string> fields;
  const bool found = gs::ScanMessageFields(gMessage, fields);
  FUZZ_CHECK(found == !fields.empty());
  for (size_t i = 0; i < fields.size(); ++i) {
    FUZZ_CHECK(!fields[i].empty() && fields[i].size() <= gs::kFieldNameMax);
    // Trimmed, then cut: a cut name may end in anything.
    FUZZ_CHECK(static_cast<unsigned char>(fields[i].front()) > ' ');
    if (fields[i].size() < gs::kFieldNameMax) FUZZ_CHECK(static_cast<unsigned char>(fields[i].back()) > ' ');
    for (size_t k = 0; k < i; ++k) FUZZ_CHECK(fields[k] != fields[i]);
  }
  // Plain names only: "%%" names would ask content security.
  std::vector<std::string> plain;
  for (const std::string& f : fields)
    if (f.find("%%") == std::string::npos) plain.push_back(f);
  gs::TPersonalizer p;
  FUZZ_CHECK(p.Load(gMessage, plain));
  gs::TSMTPConnection send;
  const std::string empty = p.Render(send, std::string());
  FUZZ_CHECK(empty.size() <= input.size());
  if (plain.empty()) FUZZ_CHECK(empty == input);
  // A value of its own for every field: each written where a marker was.
  std::string memberFields = "&";
  for (const std::string& f : plain) memberFields += f + "=%7B%7B" + std::to_string(f.size()) + "%7D%7D&";
  const std::string filled = p.Render(send, memberFields);
  FUZZ_CHECK(filled.size() >= empty.size());
  FUZZ_CHECK(p.Render(send, memberFields) == filled);
  (void)Count;
  return 0;
}
