// XML read without a tree (the tag scanner and element finder that the
// configuration and DAV code run over files from outside), XML read from
// files, attribute lists and the entity coder. Checks that the scanner always
// moves forward, that the one-shot readers agree with the cursor they are
// built on, that a file parses as its text does, and that encoded text
// decodes back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"

namespace {

std::string gFile;

void WriteFile(const std::string& text) {
  std::ofstream out(gFile, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gFile = gs::fuzz::ScratchFolder() + "input.xml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string item = (options & 1) ? "b" : "a:x";
  const bool whole = options & 2;
  const gs::TXMLEncodeType decode = (options & 4) ? gs::xetXML : gs::xetNone;

  // Tags: every step moves on, and a name never holds its delimiters.
  gs::TXMLType cursor;
  gs::XMLTypeInit(cursor, text, item);
  std::string name;
  intptr_t last = cursor.Pos;
  size_t tags = 0;
  for (bool more = gs::XMLTypeFirstTag(cursor, name); more; more = gs::XMLTypeNextTag(cursor, name)) {
    FUZZ_CHECK(cursor.Pos > last && cursor.Pos <= static_cast<intptr_t>(text.size()) + 1);
    FUZZ_CHECK(name.find_first_of(" />") == std::string::npos);
    last = cursor.Pos;
    ++tags;
  }
  FUZZ_CHECK(tags <= text.size());

  // Elements: the cursor moves on; the one-shot readers give what it gives.
  std::string value, values;
  bool found = gs::XMLTypeFindFirst(cursor, item, value, whole, decode);
  const std::string first = found ? value : std::string();
  last = 0;
  for (size_t guard = 0; found; ++guard, found = gs::XMLTypeFindNext(cursor, value, whole, decode)) {
    FUZZ_CHECK(guard <= text.size() && cursor.Pos > last);
    if (whole && decode == gs::xetNone) FUZZ_CHECK(value.rfind("<" + item, 0) == 0 && text.find(value) != std::string::npos);
    last = cursor.Pos;
    values += value + ";;";
  }
  FUZZ_CHECK(gs::XMLGetValue(text, item, whole, decode) == first);
  FUZZ_CHECK(gs::XMLGetValues(text, item, whole, decode, false) == values);
  const std::string dropped = gs::XMLGetValues(text, item, whole, decode, true);
  FUZZ_CHECK(dropped == (values.empty() ? values : values.substr(0, values.size() - 2)));
  const std::string firstName = gs::XMLFirstTagName(text);
  FUZZ_CHECK(text.find(firstName) != std::string::npos);

  gs::TXMLAttributes attributes;
  gs::XMLParseAttributes(text, attributes, decode);
  gs::XMLGetAttribute(text, "id", decode);

  // Entities: encoded text decodes back (the HTML form and bytes below 32
  // other than TAB, LF and CR lose information on purpose).
  bool lossless = true;
  for (char c : text) lossless = lossless && (static_cast<uint8_t>(c) >= 32 || c == '\t' || c == '\n' || c == '\r');
  const std::string encoded = gs::XMLEncodeText(text, gs::xetXML, options & 8);
  if (lossless && !(options & 8)) FUZZ_CHECK(gs::XMLDecodeText(encoded, gs::xetXML) == text);
  FUZZ_CHECK(encoded.find_first_of("<>\"") == std::string::npos || (options & 8));
  FUZZ_CHECK(gs::XMLDecodeEntities(text).size() <= text.size());

  // Files: the same content as the text, and the same tree.
  WriteFile(text);
  gs::TXMLType fromFile;
  FUZZ_CHECK(gs::XMLTypeLoadFromFile(fromFile, gFile) && fromFile.Source == text);
  gs::TXMLObject parsed, loaded;
  const bool declaration = options & 16;
  std::string body = text;
  if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.erase(0, 3);
  const bool parsedOk = !body.empty() && parsed.ParseXML(body, declaration, false);
  FUZZ_CHECK(loaded.ParseXMLFile(gFile, declaration, options & 32) == parsedOk);
  if (parsedOk) FUZZ_CHECK(loaded.XML(false, true, 0) == parsed.XML(false, true, 0));
  auto created = gs::TXMLObject::CreateFromFile(gFile);
  FUZZ_CHECK(created != nullptr);
  return 0;
}
