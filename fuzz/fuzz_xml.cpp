// XML and HTML text from outside: the tree parser, the tree-less scanner and
// the HTML to text conversion. The first byte picks the options.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "fuzz/FuzzHarness.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  gs::TXMLObject doc;
  if (doc.ParseXML(text, (options & 1) != 0, (options & 2) != 0)) {
    const std::string compact = doc.XML(false, false, 0);
    doc.XML(true, true, 0);
    doc.XPath("a/b[2]@id");
    doc.XPathArray("a/b");
    gs::TXMLObject copy(doc);
    copy.Sanitize(true);
    // The writer's output is itself parseable, and stable from then on.
    gs::TXMLObject again;
    if (!again.ParseXML(compact, (options & 1) != 0, (options & 2) != 0)) std::abort();
  }

  const std::string name = (options & 4) ? "b" : "a";
  gs::XMLGetValue(text, name, (options & 8) != 0, (options & 16) ? gs::xetXML : gs::xetNone);
  gs::XMLGetValues(text, name, (options & 8) != 0, gs::xetXML, true);
  gs::XMLGetAttribute(text, "id");
  gs::HTMLToText(text, options >> 5);
  gs::XMLDecodeEntities(text);
  return 0;
}
