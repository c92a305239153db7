// Spool and message files of arbitrary bytes: the envelope reader accounts
// for every byte (envelope plus message is the file), the
// "Deferred-Delivery: " date is 0 or a real date, the store copy loses
// exactly one leading "." per line and leaves no ".cpy" behind, and source
// routes taken from the first line either leave the address alone or strip
// a hop.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "smtp/SMTPUnit.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Dot-unstuffing as plainly as it can be said: one "." off every line that
// begins with one.
std::string Unstuffed(const std::string& text) {
  std::string out;
  bool lineStart = true;
  for (const char ch : text) {
    if (!(lineStart && ch == '.')) out += ch;
    lineStart = ch == '\n';
  }
  return out;
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string file = gs::fuzz::ScratchFolder() + "q.tmp";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;

  gs::TSMTPConnection c;
  FUZZ_CHECK(gs::LoadQueuedMessage(c, file));
  FUZZ_CHECK(c.DataLen >= 0 && c.Size >= 0);
  FUZZ_CHECK(static_cast<size_t>(c.DataLen) + static_cast<size_t>(c.Size) == size);
  FUZZ_CHECK(!c.From.empty() && c.From.front() == '<');
  FUZZ_CHECK(static_cast<size_t>(std::count(c.Recipient.begin(), c.Recipient.end(), ';')) >= c.Recipients);
  gs::ClearSMTPConnection(c, true, true);

  const gs::TDateTime deferred = gs::ParseDeferredDelivery(file);
  FUZZ_CHECK(std::isfinite(deferred));

  gs::TSMTPConnection store;
  store.FileName = file;
  const std::string target = gs::fuzz::ScratchFolder() + "t.imap";
  FUZZ_CHECK(gs::ConvertPOPToIMAP(target, store, true, 0));
  FUZZ_CHECK(ReadAll(target) == Unstuffed(text));
  FUZZ_CHECK(access((target + gs::kStoreCopySuffix).c_str(), F_OK) != 0);

  const std::string line = text.substr(0, std::min<size_t>(text.find('\n'), 255));
  std::string address = line, hop;
  if (gs::ParseSourceRoute(address, hop)) {
    FUZZ_CHECK(hop.find('#') == std::string::npos);
    FUZZ_CHECK(address.size() <= line.size() + 2);
  } else {
    FUZZ_CHECK(address == line && hop.empty());
  }
  // What is left of a route may still read as one; it is only bounded.
  FUZZ_CHECK(gs::StripSourceRoute(line).size() <= line.size() + 2);
  return 0;
}
