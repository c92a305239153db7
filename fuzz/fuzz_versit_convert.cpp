// The format converter over an arbitrary target format and item text
// (versit, or generic XML for the way back): no crash or hang; the "xml"
// form is a document our XML reader parses, and versit read back from any
// XML carries no line of a property name that is not a versit name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "versit/VersitConvert.h"

GS_FUZZ_START_UNITS("Europe/Berlin")

namespace {

bool VersitNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Every line of the text begins with a versit name followed by ":" or ";",
// or continues a folded line.
void CheckLines(const std::string& text) {
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find("\r\n", from);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(from, end - from);
    from = end + 2;
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    size_t i = 0;
    while (i < line.size() && VersitNameChar(line[i])) ++i;
    FUZZ_CHECK(i > 0 && i < line.size() && (line[i] == ':' || line[i] == ';'));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The target format is the first line, the item the rest.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string target = newline == std::string::npos ? input : input.substr(0, newline);
  const std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);
  const std::string out = gs::ConvertVersitFormat(text, target);
  const std::string xml = gs::ConvertVersitFormat(text, "xml");
  if (!xml.empty()) {
    gs::TXMLObject doc;
    FUZZ_CHECK(doc.ParseXML(xml));
    CheckLines(gs::ConvertVersitFormat(xml, ""));
  }
  CheckLines(gs::ConvertVersitFormat(text, ""));
  (void)out;
  return 0;
}
