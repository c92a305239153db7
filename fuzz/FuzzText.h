// Counting in the harnesses' inputs, for bounds on what a parser found.
#pragma once

#include <cstddef>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "fuzz/FuzzCheck.h"

namespace gs::fuzz {

// How often word stands in text (overlapping places counted).
inline size_t Occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// The text an XML reader gives back for Text sent as an element's content.
inline std::string XMLTextAsRead(const std::string& text) {
  TXMLObject read;
  FUZZ_CHECK(read.ParseXML("<s><v>" + XMLEncodeText(text) + "</v></s>"));
  TXMLObject* element = read.XMLTagName() == "s" ? &read : read.Child("s");
  FUZZ_CHECK(element != nullptr);
  return element->XPath("v");
}

}  // namespace gs::fuzz
