// The text writer against the tree it stands in for: the same adds give the
// same bytes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/InlineArray.h"
#include "Components/Lib/XMLTextWriter.h"
#include "Components/Lib/XMLUnit.h"

namespace gs {
namespace {

// One step of building a document: open an element, give it an attribute
// or a text, add an element with text, or close the innermost element.
struct Step {
  enum Kind { Open, Attr, Text, Leaf, Close } kind;
  const char* name;
  std::string value;
};

std::string ByTree(const std::vector<Step>& steps) {
  TXMLObject doc;
  std::vector<TXMLObject*> open{&doc};
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::Open: open.push_back(open.back()->AddChild(s.name, std::string())); break;
      case Step::Attr: open.back()->AddAttribute(s.name, s.value, xetXML, false); break;
      case Step::Text: open.back()->SetValue(s.value); break;
      case Step::Leaf: open.back()->AddChild(s.name, s.value); break;
      case Step::Close: open.pop_back(); break;
    }
  }
  return doc.XML(true, false, 0);
}

std::string ByWriter(const std::vector<Step>& steps) {
  TXMLTextWriter out(16);
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::Open: out.Open(s.name); break;
      case Step::Attr: out.Attribute(s.name, s.value); break;
      case Step::Text: out.Text(s.value); break;
      case Step::Leaf: {
        // A prefixed name goes in as its two parts.
        const std::string_view name = s.name;
        const size_t colon = name.find(':');
        if (colon == std::string_view::npos) out.Leaf(name, s.value);
        else out.Leaf(name.substr(0, colon + 1), name.substr(colon + 1), s.value);
        break;
      }
      case Step::Close: out.Close(); break;
    }
  }
  return out.Take();
}

TEST(XMLTextWriter, SameBytesAsTheTree) {
  using S = Step;
  std::vector<std::vector<Step>> documents = {
      {},
      {{S::Leaf, "a", ""}},
      {{S::Leaf, "a", "text"}, {S::Leaf, "b", ""}},
      {{S::Open, "root", ""}, {S::Close, "", ""}},
      {{S::Open, "root", ""}, {S::Attr, "x", "1"}, {S::Attr, "y", "a\"<&>'\r\n"}, {S::Close, "", ""}},
      {{S::Open, "p:root", ""},
       {S::Attr, "xmlns:p", "urn:p"},
       {S::Leaf, "p:Name", "Family &amp; <Co> \"q\" 'a'"},
       {S::Leaf, "p:Empty", ""},
       {S::Leaf, "Tabs", "a\tb\x01" "c\r\nd"},
       {S::Open, "p:List", ""},
       {S::Leaf, "p:Item", "one"},
       {S::Open, "Deeper", ""},
       {S::Leaf, "Leaf", "\xC3\xA9"},
       {S::Open, "EmptyInside", ""},
       {S::Close, "", ""},
       {S::Close, "", ""},
       {S::Close, "", ""},
       {S::Open, "NoChildren", ""},
       {S::Close, "", ""},
       {S::Leaf, "Last", "z"},
       {S::Close, "", ""}},
      // Text of an opened element, alone, empty, and before children.
      {{S::Open, "Photo", ""}, {S::Attr, "TYPE", "JPEG"}, {S::Text, "", "QUJD&<"}, {S::Close, "", ""}},
      {{S::Open, "root", ""}, {S::Text, "", ""}, {S::Close, "", ""}},
      {{S::Open, "root", ""},
       {S::Text, "", "lead"},
       {S::Leaf, "a", "1"},
       {S::Open, "b", ""},
       {S::Text, "", "inner"},
       {S::Close, "", ""},
       {S::Close, "", ""}},
      // Two top-level elements; the second left open is closed by Take.
      {{S::Leaf, "first", "1"}, {S::Open, "second", ""}, {S::Leaf, "inner", "2"}},
  };
  // Nesting deeper, and open names longer together, than the writer keeps
  // without allocating: the names close in the right order either way.
  std::vector<Step> deep, longNames;
  for (int level = 0; level < 12; ++level) {
    deep.push_back({S::Open, level % 2 ? "odd" : "even", ""});
    deep.push_back({S::Leaf, "at", std::to_string(level)});
  }
  for (int level = 0; level < 12; ++level) deep.push_back({S::Close, "", ""});
  const std::string longName[] = {std::string(70, 'a'), std::string(70, 'b'), std::string(70, 'c'),
                                  std::string(70, 'd')};
  for (const std::string& name : longName) longNames.push_back({S::Open, name.c_str(), ""});
  longNames.push_back({S::Leaf, "inner", "x"});
  longNames.push_back({S::Close, "", ""});
  longNames.push_back({S::Open, "short", ""});
  longNames.push_back({S::Leaf, "after", "y"});
  documents.push_back(deep);
  documents.push_back(longNames);
  // Escapes past the room the plain text needs: escaped bytes first, last,
  // side by side and after long plain runs, in texts long enough to grow
  // the output several times over while they are written.
  const std::string many = std::string(300, '"') + std::string(40, 'x') + "\t\r\n\x1f'" + std::string(300, '&');
  const std::string runs = std::string(17, 'a') + "<" + std::string(33, 'b') + ">" + std::string(5, 'c') + "'";
  for (const std::string& text : {many, runs, std::string("&"), std::string("x\x7f\xC3\xA9<")}) {
    documents.push_back({{S::Open, "root", ""}, {S::Attr, "a", text}, {S::Text, "", text}, {S::Leaf, "l", text},
                         {S::Leaf, "p:l", text + text}, {S::Close, "", ""}});
  }
  for (const std::vector<Step>& steps : documents) {
    const std::string tree = ByTree(steps);
    EXPECT_EQ(ByWriter(steps), tree) << tree;
  }
}

// Prefixes, names and values (of leaves and attributes) of every length
// from none to past the sizes the writer copies in place, a value with a
// byte to escape at each place,
// nested and in one document that outgrows its room many times: the same
// bytes as the tree, so a byte copied to the wrong place or a length off by
// one shows.
TEST(XMLTextWriter, EveryLengthOfNameAndValue) {
  const std::string bytes = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::vector<std::string> names;
  names.reserve(2 * 41);
  for (size_t n = 1; n <= 40; ++n) {
    names.push_back("n" + bytes.substr(0, n - 1));
    names.push_back("p" + bytes.substr(0, n % 7) + ":" + bytes.substr(n, 41 - n));
  }
  std::vector<Step> steps{{Step::Open, "root", ""}};
  for (size_t n = 0; n < 40; ++n) {
    std::string escaped = bytes.substr(0, n + 1);
    escaped[n / 2] = n % 2 ? '&' : '\n';
    steps.push_back({Step::Leaf, names[2 * n].c_str(), bytes.substr(0, n)});
    steps.push_back({Step::Open, "inner", ""});
    steps.push_back({Step::Leaf, names[2 * n + 1].c_str(), escaped});
    steps.push_back({Step::Close, "", ""});
    // Attributes of the same lengths, plain and with the byte to escape.
    steps.push_back({Step::Open, "attrs", ""});
    steps.push_back({Step::Attr, names[2 * n].c_str(), bytes.substr(0, n)});
    steps.push_back({Step::Attr, names[2 * n + 1].c_str(), escaped});
    steps.push_back({Step::Close, "", ""});
  }
  const std::string tree = ByTree(steps);
  EXPECT_EQ(ByWriter(steps), tree);
}

// Attributes count only while the start tag is open; the tree would put a
// late one on the element, which the text cannot.
TEST(XMLTextWriter, AttributeAfterAChildIsDropped) {
  TXMLTextWriter out;
  out.Open("root");
  out.Leaf("child", "v");
  out.Attribute("late", "x");
  out.Close();
  out.Close();  // nothing open: no effect
  EXPECT_EQ(out.Take(), "<root>\r\n  <child>v</child>\r\n</root>\r\n");
}

// The writer's stacks and the card index lean on this: values kept across
// the move from the array's own room to the heap, and after shrinking.
TEST(InlineArrayTest, KeepsValuesAcrossTheRoomAndTheHeap) {
  TInlineArray<uint32_t, 4> a;
  for (uint32_t i = 0; i < 4; ++i) a.push_back(i);
  const uint32_t more[] = {4, 5, 6};
  a.append(more, 3);
  ASSERT_EQ(a.size(), 7u);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(a[i], i);
  a.resize(2);
  a.push_back(9);
  const TInlineArray<uint32_t, 4> copy = a;
  a[0] = 7;
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[0], 0u);
  EXPECT_EQ(copy[1], 1u);
  EXPECT_EQ(copy[2], 9u);
  TInlineArray<char, 4> names(3);
  EXPECT_EQ(names.size(), 3u);
  names.append("abcdef", 0);
  EXPECT_EQ(names.size(), 3u);
}

}  // namespace
}  // namespace gs
