// The XML parser and writer, and the scanning functions without a tree.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define GS_TEST_LEAK_CHECK 1
#endif
#endif

#include "Components/Lib/FileUnit.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"

namespace gs {
namespace {

// Parse, then write compactly: shows what the tree holds.
std::string Compact(const std::string& xml, bool decl = false, bool binarySafe = false) {
  TXMLObject doc;
  doc.ParseXML(xml, decl, binarySafe);
  return doc.XML(false, false, 0);
}

TEST(XMLParse, TolerantRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<a> x <b/> y </a>", "<a> x <b/> y </a>"},
      {"<a>\r\n  <b>1</b>\r\n</a>", "<a><b>1</b></a>"},
      {"<a>x<!-- c -->y</a>", "<a>y</a>"},
      {"<a>x<!-- a > b -->y</a>", "<a>y</a>"},
      {"<a><b></a><c/>", "<a><b/><c/></a>"},
      {"<a b='x>y'>t</a>", "<a>y'>t</a>"},
      {"<a>&lt;</a>", "<a>&lt;</a>"},
      {"<!DOCTYPE a [<!ENTITY x \"boom\">]><a>&x;</a>", "]><a>&x;</a>"},
      {"<a k=\"1\" e=\"\" j='2'/>", "<a k=\"1\" j=\"2\"/>"},
      {"<a\nk=\"1\"/>", "<a/>"},  // only TAB or space ends the name before attributes
      {"<r/>tail", "<r/>"},
      {"lead<r/>", "lead<r/>"},
      {"<r/></x><s/>", "<r/>"},  // a stray end tag at the top ends the parse
      {"<a><b>unclosed", "<a><b/></a>"},
      {"<a><b", "<a/>"},
      {"<a><?pi x?><![CDATA[c]]></a>", "<a><![CDATA[c]]></a>"},
      {"<p:x xmlns:p=\"u\"><p:y/></p:x>", "<p:x xmlns:p=\"u\"><p:y/></p:x>"},
      {"<a>1<b/>2<![CDATA[<3>]]></a>", "<a>1<b/>2&lt;3&gt;</a>"},  // a text child holds the escaped form
      {"<é/><a/>", "<a/>"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Compact(c.in), c.out) << c.in;
}

TEST(XMLParse, NodesAndValues) {
  TXMLObject doc("<a> x <b/> y </a>");
  const TXMLObject* a = doc.Child("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->Children().size(), 3u);
  EXPECT_EQ(a->Children()[0]->Value(), " x ");
  EXPECT_EQ(a->Children()[1]->XMLTagName(), "b");
  EXPECT_EQ(a->Children()[2]->Value(), " y ");

  TXMLObject lt("<a>&lt;</a>");
  EXPECT_EQ(lt.Child("a")->Value(xetXML), "<");
  EXPECT_EQ(lt.Child("a")->Value(xetNone), "&lt;");

  TXMLObject cdata;
  cdata.ParseXML("<a><![CDATA[x<y]]></a>");
  EXPECT_EQ(cdata.Child("a")->XMLValue(), "x&lt;y");
  EXPECT_EQ(cdata.Child("a")->XMLDataType(), xdtCDATA);
  TXMLObject binary;
  binary.ParseXML("<a><![CDATA[x<y\x01\xFF]]></a>", false, true);
  EXPECT_EQ(binary.Child("a")->XMLValue(), "x<y\x01\xFF");
  EXPECT_EQ(binary.XML(false, false, 0), "<a><![CDATA[x<y\x01\xFF]]></a>");

  TXMLObject decl;
  decl.ParseXML("<?xml version=\"1.0\"?><r/>", false);
  ASSERT_EQ(decl.Children().size(), 1u);
  EXPECT_EQ(decl.Children()[0]->XMLTagName(), "r");
  TXMLObject kept;
  kept.ParseXML("<?xml version=\"1.0\"?><r/>", true);
  ASSERT_EQ(kept.Children().size(), 2u);
  EXPECT_EQ(kept.Children()[0]->XMLTagName(), "xml");
  EXPECT_EQ(kept.Children()[0]->XMLType(), xtXMLDeclaration);
  EXPECT_EQ(kept.Children()[0]->Attribute("version"), "1.0");
  EXPECT_EQ(kept.XML(false, false, 0), "<?xml version=\"1.0\"?><r/>");

  // Declared entities are never read: no file is opened and nothing expands.
  TXMLObject lolz(
      "<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">"
      "<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]><lolz>&lol2;&xxe;&amp;</lolz>");
  EXPECT_EQ(lolz.XPath("lolz"), "&lol2;&xxe;&");

  // Parsing appends to what the node already holds.
  TXMLObject twice("<a/>");
  twice.SetAsXML("<b/>");
  EXPECT_EQ(twice.XML(false, false, 0), "<a/><b/>");
}

TEST(XMLParse, DeclaredEncodingIsConverted) {
  TXMLObject doc("<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><r a=\"\xB1\">\xA3\xF3" "d\xBC</r>");
  EXPECT_EQ(doc.XPath("r"), "\xC5\x81\xC3\xB3" "d\xC5\xBA");  // Łódź
  EXPECT_EQ(doc.XPath("r@a"), "\xC4\x85");
  // An unknown charset leaves the text as it is.
  TXMLObject unknown("<?xml encoding=\"no-such-charset\"?><r>\xE9</r>");
  EXPECT_EQ(unknown.XPath("r"), "\xE9");
  // Only the first declaration converts: converting again would re-encode.
  TXMLObject repeated("<?xml encoding=\"iso-8859-1\"?><?xml encoding=\"iso-8859-1\"?><r>\xE9</r>");
  EXPECT_EQ(repeated.XPath("r"), "\xC3\xA9");
}

// Declared encodings go through the charset layer: its alias table, its
// failure log, and a text cut inside a character converting up to the cut.
TEST(XMLParse, DeclaredEncodingsUseTheCharsetAliases) {
  const struct {
    const char* encoding;
    std::string text;  // in that charset
    std::string utf8;
  } cases[] = {
      {"ks_c_5601-1987", "\xC7\xD1", "\xED\x95\x9C"},
      {"x-gbk", "\xD6\xD0", "\xE4\xB8\xAD"},
      {"8859-1", "\xE9", "\xC3\xA9"},
      {"iso-8859-8-i", "\xE0", "\xD7\x90"},
      // GB2312 documents are read with the GBK table: 0x81 0x40 is GBK only.
      {"gb2312", "\xD6\xD0\x81\x40", "\xE4\xB8\xAD\xE4\xB8\x82"},
      {"GB2312", "\x81\x40", "\xE4\xB8\x82"},
  };
  for (const auto& c : cases) {
    TXMLObject doc(std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding + "\"?><r a=\"" + c.text + "\">" +
                   c.text + "</r>");
    EXPECT_EQ(doc.XPath("r"), c.utf8) << c.encoding;
    EXPECT_EQ(doc.XPath("r@a"), c.utf8) << c.encoding;
  }

  // A text cut inside a double-byte character still converts up to the cut.
  TXMLObject cut("<?xml encoding=\"gbk\"?><r a=\"\xD6\xD0\"/>\xD6");
  EXPECT_EQ(cut.XPath("r@a"), "\xE4\xB8\xAD");

  test::TErrorLogCapture log;
  TXMLObject unknown("<?xml encoding=\"x-xml-test-set\"?><r>\xE9</r>");
  EXPECT_EQ(unknown.XPath("r"), "\xE9");
  const std::vector<std::string> expected = {
      "iconv could not init conversion from 'x-xml-test-set' to 'utf-8//ignore'"};
  EXPECT_EQ(log.Lines(), expected);
}

TEST(XMLParse, DepthIsBounded) {
  auto nested = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<e>";
    s += "x";
    for (int i = 0; i < n; ++i) s += "</e>";
    return s;
  };
  TXMLObject ok;
  EXPECT_TRUE(ok.ParseXML(nested(TXMLObject::MaxParseDepth)));
  EXPECT_EQ(ok.Children().size(), 1u);
  TXMLObject deep("<keep/>");
  EXPECT_FALSE(deep.ParseXML(nested(TXMLObject::MaxParseDepth + 1)));
  EXPECT_EQ(deep.XML(false, false, 0), "<keep/>");  // left as it was
  std::string unclosed;
  for (int i = 0; i < 100000; ++i) unclosed += "<a>";
  TXMLObject huge;
  EXPECT_FALSE(huge.ParseXML(unclosed));
  EXPECT_TRUE(huge.Children().empty());
}

// Children and open elements past those the parser keeps in itself (a
// hundred siblings at each of twenty levels) all land under their own
// parents, in order.
TEST(XMLParse, ManySiblingsAtManyLevels) {
  std::string xml;
  for (int d = 0; d < 20; ++d) {
    xml += "<l" + std::to_string(d) + ">";
    for (int i = 0; i < 100; ++i)
      xml += "<c n=\"" + std::to_string(i) + "\">" + std::to_string(d * 1000 + i) + "</c>";
  }
  for (int d = 19; d >= 0; --d) xml += "</l" + std::to_string(d) + ">";
  TXMLObject doc;
  ASSERT_TRUE(doc.ParseXML(xml));
  EXPECT_EQ(doc.XML(false, false, 0), xml);
  ASSERT_EQ(doc.Children().size(), 1u);
  const TXMLObject* level = doc.Children()[0];
  for (int d = 0; d < 20; ++d) {
    ASSERT_EQ(level->XMLTagName(), "l" + std::to_string(d));
    ASSERT_EQ(level->Children().size(), d == 19 ? 100u : 101u) << d;
    for (int i = 0; i < 100; ++i) {
      const TXMLObject* c = level->Children()[static_cast<size_t>(i)];
      EXPECT_EQ(c->Attribute("n"), std::to_string(i));
      EXPECT_EQ(c->Value(), std::to_string(d * 1000 + i));
    }
    if (d < 19) level = level->Children()[100];
  }
}

TEST(XMLParse, WriterForms) {
  TXMLObject a;
  TXMLObject* n = a.AddChild("a", "v");
  n->AddAttribute("k", "1");
  EXPECT_EQ(n->XML(false, false, 0), "<a k=\"1\">v</a>");
  TXMLObject empty;
  empty.SetXMLTagName("a");
  EXPECT_EQ(empty.XML(false, false, 0), "<a/>");
  empty.SetXMLType(xtPartTag);
  EXPECT_EQ(empty.XML(false, false, 0), "<a>");
  empty.SetXMLType(xtEndTag);
  EXPECT_EQ(empty.XML(false, false, 0), "</a>");
  empty.SetXMLType(xtXMLDeclaration);
  EXPECT_EQ(empty.XML(false, false, 0), "<?a?>");

  TXMLObject doc("<r><c>1</c></r>");
  EXPECT_EQ(doc.XML(true, false, 0), "<r>\r\n  <c>1</c>\r\n</r>\r\n");
  EXPECT_EQ(doc.AsXML(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r>\r\n  <c>1</c>\r\n</r>\r\n");

  TXMLObject raw;
  raw.AddChild("t", "<b>", xetNone);
  raw.AddChild("c", "a]b", xetXML, xdtCDATA);
  raw.AddChild("d", "x<y\n]]>z", xetXML, xdtCDATA);
  EXPECT_EQ(raw.XML(false, false, 0),
            "<t><b></t><c><![CDATA[a]b]]></c><d><![CDATA[x<y\n]]]]><![CDATA[>z]]></d>");
  TXMLObject back(raw.Child("d")->XML(false, false, 0));
  EXPECT_EQ(back.XPath("d"), "x<y\n]]>z");
}

TEST(XMLParse, RoundTrip) {
  // Compact output keeps mixed content; formatted output adds whitespace to
  // it, so that form is checked on element-only content.
  const std::string mixed =
      "<?xml version=\"1.0\"?><cfg ver=\"2\"><user name=\"a&amp;b\">text &amp; more<flag/>tail</user>"
      "<list><i>1</i><i>2</i></list><blob><![CDATA[x<y\r\n&]]></blob><ns:e ns:a=\"1\"/></cfg>";
  const std::string elementsOnly =
      "<cfg ver=\"2\"><user name=\"a&amp;b\">text &amp; more</user><list><i>1</i><i>2</i></list>"
      "<blob><![CDATA[x<y\r\n&]]></blob><ns:e ns:a=\"1\"/></cfg>";
  for (bool format : {false, true}) {
    TXMLObject first;
    first.ParseXML(format ? elementsOnly : mixed, true);
    const std::string written = first.XML(format, false, 0);
    TXMLObject second;
    second.ParseXML(written, true);
    EXPECT_EQ(second.XML(format, false, 0), written);
    EXPECT_EQ(second.XPath("cfg/user@name"), "a&b");
    EXPECT_EQ(second.XPath("cfg/list/i[2]"), "2");
    EXPECT_EQ(second.XPath("cfg/blob"), "x<y\r\n&");
  }
  TXMLObject binary;
  binary.ParseXML(mixed, true, true);
  EXPECT_EQ(binary.XML(false, false, 0), mixed);
}

// A parsed tree keeps its nodes, names and texts in memory of the parse;
// changing, extending, copying and re-parsing parts of it must leave every
// node readable (AddressSanitizer watches the ci build).
TEST(XMLParse, ParsedTreesStayValidWhenChanged) {
  auto doc = std::make_unique<TXMLObject>("<r a=\"1\"><c>one</c><c>two</c><9bad/><d/></r>");
  TXMLObject* r = doc->Child("r");
  ASSERT_NE(r, nullptr);
  r->AddAttribute("b", "a value long enough to need storage of its own");  // the array grows
  *r->GetAttribute("a") = "x";
  r->Child("c")->SetValue("a text long enough to need storage of its own");
  r->Child("d")->SetXMLTagName("renamed");
  r->AddChild("e", "new");  // the parsed child array grows
  EXPECT_TRUE(r->Child("d") == nullptr && r->Child("renamed") != nullptr);
  // A parse into a parsed node: its nodes live as long as that node.
  ASSERT_TRUE(r->Child("renamed")->ParseXML("<inner k=\"v\">deep</inner>"));
  EXPECT_FALSE(r->Sanitize(false));
  EXPECT_TRUE(r->Sanitize(true));  // drops <9bad/>, a parsed node
  const std::string expected =
      "<r a=\"x\" b=\"a value long enough to need storage of its own\">"
      "<c>a text long enough to need storage of its own</c><c>two</c>"
      "<renamed><inner k=\"v\">deep</inner></renamed><e>new</e></r>";
  EXPECT_EQ(doc->XML(false, false, 0), expected);

  // A copy owns everything: it outlives the parsed original.
  TXMLObject copy(*doc);
  doc.reset();
  EXPECT_EQ(copy.XML(false, false, 0), expected);
  EXPECT_EQ(copy.XPath("r/renamed/inner@k"), "v");

  // Parsing twice appends; Reset frees both parses and the node parses anew.
  TXMLObject twice("<a>1</a>");
  ASSERT_TRUE(twice.ParseXML("<b>2</b>"));
  EXPECT_EQ(twice.XML(false, false, 0), "<a>1</a><b>2</b>");
  EXPECT_EQ(twice.Children()[0]->XMLTagName(), "a");
  twice.Reset();
  ASSERT_TRUE(twice.ParseXML("text<c/>"));
  EXPECT_EQ(twice.XML(false, false, 0), "text<c/>");
  // Text at the top level belongs to the node parsed into: it stays after
  // the parse's nodes are cleared.
  TXMLObject top("just text<!---->");
  top.ClearChildren();
  EXPECT_EQ(top.XMLValue(), "just text");
}

// A parsed tree that nothing changed is freed with its arena, without its
// nodes' destructors; every way of changing a parsed node must make the
// tree free what the change gave the node. Each edit below is the only
// change to its tree, and the texts are long enough to be allocated on
// their own, so that the leak check of the sanitizer build sees any left
// behind.
TEST(XMLParse, EveryEditOfAParsedNodeIsFreed) {
  const std::string big(300, 'v');
  const std::string bigName(300, 'n');
  struct Case {
    const char* what;
    std::function<void(TXMLObject& r)> edit;
    std::string shows;  // in the tree written after the edit
  } cases[] = {
      {"SetValue", [&](TXMLObject& r) { r.SetValue(big); }, ">" + big + "<c>"},
      {"SetAsRawString", [&](TXMLObject& r) { r.SetAsRawString(big); }, ">" + big + "<c>"},
      {"SetXMLValue", [&](TXMLObject& r) { r.SetXMLValue(big); }, ">" + big + "<c>"},
      {"SetXMLTagName", [&](TXMLObject& r) { r.SetXMLTagName(bigName); }, "<" + bigName + " a="},
      {"AddAttribute", [&](TXMLObject& r) { r.AddAttribute("b", big); }, "b=\"" + big},
      {"GetAttribute", [&](TXMLObject& r) { *r.GetAttribute("a") = big; }, "a=\"" + big},
      {"Attributes", [&](TXMLObject& r) { r.Attributes().push_back({TXMLText("b"), TXMLText(big)}); }, "b=\"" + big},
      {"XMLParseAttributes",
       [&](TXMLObject& r) { XMLParseAttributes("<t b=\"" + big + "\">", r.Attributes(), xetXML); },
       "<r b=\"" + big},
      {"Children", [&](TXMLObject& r) { r.Children().push_back(new TXMLObject("<n>" + big + "</n>")); },
       "<n>" + big},
      {"AddChild", [&](TXMLObject& r) { r.AddChild("n", big); }, "<n>" + big},
      {"SetChild", [&](TXMLObject& r) { r.SetChild("c", big); }, "<c>" + big},
      {"SetXPath", [&](TXMLObject& r) { r.SetXPath("c/n", big); }, "<n>" + big},
      {"ParseXML", [&](TXMLObject& r) { r.ParseXML("<n>" + big + "</n>"); }, "<n>" + big},
      {"ParseXML into a parsed child", [&](TXMLObject& r) { r.Child("c")->ParseXML("<n>" + big + "</n>"); },
       "<n>" + big},
  };
  for (const Case& c : cases) {
    auto doc = std::make_unique<TXMLObject>("<d><r a=\"1\"><c>x</c></r></d>");
    TXMLObject* node = nullptr;
    doc->XPath("d/r", xetXML, &node);
    ASSERT_NE(node, nullptr);
    c.edit(*node);
    EXPECT_NE(doc->XML(false, false, 0).find(c.shows), std::string::npos) << c.what;
  }
  // Text before the first tag is the host's own; the parse moves it into a
  // node of the arena.
  TXMLObject top;
  top.SetValue(big);
  ASSERT_TRUE(top.ParseXML("<r/>"));
  EXPECT_EQ(top.XML(false, false, 0), big + "<r/>");
#ifdef GS_TEST_LEAK_CHECK
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// A parsed tree holds copies of what it needs: it stays readable after its
// text is overwritten, can be read by several threads at once (through
// non-const nodes as well; ThreadSanitizer watches the tsan build) and is
// freed by whichever thread ends it.
TEST(XMLParse, ParsedTreesOutliveTheirTextAndThread) {
  std::string text = "<r a=\"one\"><c>text of c</c><![CDATA[a<b]]></r>";
  auto doc = std::make_unique<TXMLObject>(text);
  std::fill(text.begin(), text.end(), 'x');
  const std::string expected = "<r a=\"one\"><c>text of c</c>a&lt;b</r>";
  std::vector<std::string> seen(4);
  std::vector<std::thread> readers;
  for (std::string& out : seen) {
    readers.emplace_back([&doc, &out] {
      TXMLObject* r = doc->Children()[0];
      out = r->Attributes()[0].Value.str() + "|" + r->Children()[0]->XMLValue() + "|" + doc->XML(false, false, 0);
    });
  }
  for (std::thread& t : readers) t.join();
  for (const std::string& out : seen) EXPECT_EQ(out, "one|text of c|" + expected);
  std::thread([&doc] { doc.reset(); }).join();
}

// A parsed CDATA section is kept as it came and escaped only when its
// stored form is asked for: every reading, writing and change must show the
// same as for a node given the same value through SetValue.
TEST(XMLParse, ParsedCDATAActsAsItsEscapedValue) {
  const std::string text = "a<b & \"c\"\t]]x";
  const auto parsed = [&] {
    auto doc = std::make_unique<TXMLObject>("<r><c><![CDATA[" + text + "]]></c></r>");
    return doc;
  };
  const auto built = [&] {
    auto doc = std::make_unique<TXMLObject>();
    doc->AddChild("r", "")->AddChild("c", text, xetXML, xdtCDATA);
    return doc;
  };
  struct Case {
    const char* what;
    std::function<std::string(TXMLObject& doc, TXMLObject& c)> run;
  } cases[] = {
      {"readings",
       [](TXMLObject&, TXMLObject& c) {
         return c.XMLValue() + "|" + c.AsRawString() + "|" + c.Value(xetXML) + "|" + c.Value(xetNone) + "|" +
                c.AsString();
       }},
      {"written", [](TXMLObject& doc, TXMLObject&) { return doc.XML(false, false, 0) + doc.XML(true, true, 0); }},
      {"as plain text",
       [](TXMLObject& doc, TXMLObject& c) {
         c.SetXMLDataType(xdtPCDATA);
         return doc.XML(false, false, 0);
       }},
      {"binary-safe",
       [](TXMLObject& doc, TXMLObject& c) {
         c.SetBinarySafeCDATA(true);
         return doc.XML(false, false, 0);
       }},
      {"copied",
       [](TXMLObject& doc, TXMLObject&) {
         TXMLObject copy(doc);
         return copy.XML(false, false, 0) + "|" + copy.Child("r")->Child("c")->XMLValue();
       }},
      {"matched by value",
       [](TXMLObject& doc, TXMLObject&) {
         return doc.XPath("r/c[.=a&lt;b &amp; &quot;c&quot;&#9;]]x]") + "|" + doc.XPath("r/c[.=a<b]");
       }},
      {"given a child",
       [](TXMLObject& doc, TXMLObject& c) {
         c.AddChild("k", "v");
         return doc.XML(false, false, 0);
       }},
      {"parsed into",
       [](TXMLObject& doc, TXMLObject& c) {
         c.ParseXML("<k/><![CDATA[more<]]>");
         return doc.XML(false, false, 0) + "|" + c.XMLValue();
       }},
  };
  for (const Case& c : cases) {
    auto a = parsed();
    auto b = built();
    EXPECT_EQ(c.run(*a, *a->Child("r")->Child("c")), c.run(*b, *b->Child("r")->Child("c"))) << c.what;
  }
  // Sections beside other text or sections are stored escaped as a whole.
  EXPECT_EQ(TXMLObject("<c><![CDATA[a]]><![CDATA[<b]]></c>").Child("c")->XMLValue(), "a&lt;b");
  EXPECT_EQ(TXMLObject("<c>pre&amp;<![CDATA[<b]]></c>").Child("c")->XMLValue(), "pre&amp;&lt;b");
  // A control byte is escaped to a space: that text is not kept as it came.
  EXPECT_EQ(TXMLObject(std::string("<c><![CDATA[a\x01" "b]]></c>")).Child("c")->Value(xetXML), "a b");
}

// The scanner reads names, runs of spaces and section texts in blocks of
// several bytes: a mark must count wherever it falls in a block.
TEST(XMLParse, MarksCountAtEveryPlaceInARun) {
  for (size_t len = 1; len <= 9; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      // A colon anywhere in the name (at == len: none) makes it a prefixed name.
      std::string name(len, 'n');
      if (at < len) name[at] = ':';
      TXMLObject doc("<" + name + " k=\"v\">t</" + name + ">");
      ASSERT_EQ(doc.Children().size(), 1u) << name;
      const TXMLObject& e = *doc.Children()[0];
      EXPECT_EQ(e.XMLTagName(), name);
      EXPECT_EQ(e.XMLNSTag(), at < len) << name;
      EXPECT_EQ(e.Attribute("k"), "v") << name;
      // Spaces of every length before a tag, and at the very end of the text.
      const std::string spaces = std::string(at, ' ') + std::string(len - at, '\n');
      EXPECT_EQ(Compact("<a>" + spaces + "<b/>" + spaces + "</a>" + spaces), "<a><b/></a>") << len << at;
    }
  }
  // A control byte other than tab, line feed and return is escaped to a
  // space wherever it lies in a long section; those three are kept.
  const std::string plain = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
  for (const char control : {'\x01', '\x1F', '\t', '\n', '\r'}) {
    for (const size_t at : {0, 1, 15, 16, 17, 31, 32, 33, 42}) {
      std::string text = plain;
      text[at] = control;
      std::string expected = text;
      if (control != '\t' && control != '\n' && control != '\r') expected[at] = ' ';
      const TXMLObject doc("<c><![CDATA[" + text + "]]></c>");
      EXPECT_EQ(doc.Child("c")->Value(xetXML), expected) << int(control) << " at " << at;
    }
  }
}

// Tag names are read in blocks of 16 bytes: every byte value, at every
// place of names that end in the first block, at its end, in the second
// or third, ends the name unless it is a name character (letters, digits,
// "-", ".", "_" and ":"), and a colon in the kept part, in any block, makes
// it a prefixed name.
TEST(XMLParse, TagNamesEndAtTheFirstOtherByteWhereverItFalls) {
  const auto nameChar = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == ':';
  };
  for (const size_t len : {5, 15, 16, 17, 31, 33, 40}) {
    for (const size_t colonAt : {size_t{0}, size_t{2}, size_t{20}}) {
      std::string name;
      for (size_t i = 0; i < len; ++i) name += "nA9-._zZ"[i % 8];
      if (colonAt != 0 && colonAt < len) name[colonAt] = ':';
      for (size_t at = 1; at < len; ++at)
        for (int b = 0; b < 256; ++b) {
          std::string probe = name;
          probe[at] = static_cast<char>(b);
          const TXMLObject doc("<" + probe + ">t</x>");
          const std::string kept = nameChar(static_cast<unsigned char>(b)) ? probe : probe.substr(0, at);
          ASSERT_FALSE(doc.Children().empty()) << len << " " << at << " " << b;
          const TXMLObject& e = *doc.Children()[0];
          ASSERT_EQ(e.XMLTagName(), kept) << len << " " << at << " " << b;
          ASSERT_EQ(e.XMLNSTag(), kept.find(':') != std::string::npos) << len << " " << at << " " << b;
        }
    }
  }
}

// A tag's attributes are stored one behind the other as they are read;
// where the parse's memory runs out of room among them they move on. A
// document far larger in nodes than in text meets such an end, somewhere
// else for each length of padding.
TEST(XMLParse, AttributeListsKeepTheirOrderAcrossMemoryBlocks) {
  for (size_t pad = 0; pad < 8; ++pad) {
    std::string xml = "<?xml version=\"1.0\" x=\"y\"?><r>" + std::string(pad * 7, ' ');
    for (int i = 0; i < 3000; ++i) {
      xml += "<e";
      for (int a = 0; a <= i % 16; ++a) xml += " a" + std::to_string(a) + "='" + std::to_string(i % 10) + "'";
      xml += "/>";
    }
    xml += "</r>";
    for (const bool declaration : {false, true}) {
      TXMLObject parsed;
      ASSERT_TRUE(parsed.ParseXML(xml, declaration));
      ASSERT_EQ(parsed.Children().size(), declaration ? 2u : 1u);
      if (declaration) {
        const TXMLAttributes& d = parsed.Children()[0]->Attributes();
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d[0].Item, "version");
        EXPECT_EQ(d[1].Value, "y");
      }
      const TXMLChildren& elements = parsed.Children().back()->Children();
      ASSERT_EQ(elements.size(), 3000u);
      for (size_t i = 0; i < elements.size(); ++i) {
        const TXMLAttributes& attrs = elements[i]->Attributes();
        ASSERT_EQ(attrs.size(), i % 16 + 1) << pad << " " << i;
        for (size_t a = 0; a < attrs.size(); ++a) {
          ASSERT_EQ(attrs[a].Item, "a" + std::to_string(a)) << pad << " " << i;
          ASSERT_EQ(attrs[a].Value, std::to_string(i % 10)) << pad << " " << i;
        }
      }
    }
  }
}

TEST(XMLParse, Files) {
  test::TempDir dir;
  TXMLObject empty;
  EXPECT_FALSE(empty.SaveToFile(dir / "empty.xml", true, true, true, true));
  EXPECT_FALSE(FileExistsUtf8(dir / "empty.xml", true));

  TXMLObject doc("<cfg><user id=\"a&amp;b\">Ann</user></cfg>");
  ASSERT_TRUE(doc.SaveToFile(dir / "cfg.xml", true, true, true, true));
  EXPECT_EQ(LoadFileToString(dir / "cfg.xml", false, true, false),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<cfg>\r\n  <user id=\"a&amp;b\">Ann</user>\r\n</cfg>\r\n");
  EXPECT_EQ(TXMLObject::ReadAttribut(dir / "cfg.xml", "cfg/user@id"), "a&b");
  EXPECT_EQ(TXMLObject::ReadAttribut(dir / "missing.xml", "cfg/user@id"), "");

  // A byte-order mark is removed by ParseXMLFile but kept by CreateFromFile,
  // where it is text before the root element.
  ASSERT_TRUE(SaveStringToFile("\xEF\xBB\xBF<r>1</r>", dir / "bom.xml", false, false, true, false));
  TXMLObject parsed;
  EXPECT_TRUE(parsed.ParseXMLFile(dir / "bom.xml", false, true));
  EXPECT_EQ(parsed.XML(false, false, 0), "<r>1</r>");
  EXPECT_EQ(TXMLObject::CreateFromFile(dir / "bom.xml")->XML(false, false, 0), "\xEF\xBB\xBF<r>1</r>");
  TXMLObject none;
  EXPECT_FALSE(none.ParseXMLFile(dir / "missing.xml", false, true));
  EXPECT_TRUE(TXMLObject::CreateFromFile(dir / "missing.xml")->Children().empty());

  TXMLType x;
  EXPECT_TRUE(XMLTypeLoadFromFile(x, dir / "bom.xml"));
  EXPECT_EQ(x.Source, "\xEF\xBB\xBF<r>1</r>");
  std::string value;
  EXPECT_TRUE(XMLTypeFindFirst(x, "r", value, false, xetXML));
  EXPECT_EQ(value, "1");
  EXPECT_FALSE(XMLTypeLoadFromFile(x, dir / "missing.xml"));
  EXPECT_TRUE(x.Source.empty());
  EXPECT_FALSE(XMLTypeLoadFromFile(x, ""));
}

TEST(XMLScan, GetValues) {
  struct Case {
    const char* text;
    const char* name;
    bool whole;
    TXMLEncodeType decode;
    const char* value;
  } cases[] = {
      {"<a><b>1</b><b>2</b></a>", "b", false, xetXML, "1"},
      {"<bb>x</bb><b>y</b>", "b", false, xetXML, "y"},
      {"<b>1<b>2</b>3</b>", "b", false, xetXML, "1<b>2"},
      {"<b/>", "b", true, xetXML, "<b/>"},
      {"<b/>", "b", false, xetXML, ""},
      {"<b>&amp;</b>", "b", false, xetXML, "&"},
      {"<b>&amp;</b>", "b", false, xetNone, "&amp;"},
      {"<b>&amp;</b>", "b", true, xetXML, "<b>&</b>"},
      {"<b\n a='1'>v</b>", "b", false, xetXML, "v"},
      {"<b>open", "b", false, xetXML, ""},
      {"", "b", false, xetXML, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(XMLGetValue(c.text, c.name, c.whole, c.decode), c.value) << c.text;
  EXPECT_EQ(XMLGetValues("<a><b>1</b><b>2</b></a>", "b", false, xetXML, false), "1;;2;;");
  EXPECT_EQ(XMLGetValues("<a><b>1</b><b>2</b></a>", "b", false, xetXML, true), "1;;2");
  EXPECT_EQ(XMLGetValues("<b/><b/>", "b", true, xetXML, true), "<b/>;;<b/>");

  TXMLType x;
  std::string v;
  XMLTypeInit(x, "<b/>", "b");
  EXPECT_TRUE(XMLTypeFindNext(x, v, false, xetXML));
  EXPECT_EQ(x.Pos, 4);
  EXPECT_FALSE(XMLTypeFindNext(x, v, false, xetXML));
}

TEST(XMLScan, TagsAndAttributes) {
  TXMLType x;
  XMLTypeInit(x, "<a><b/></a>", "");
  std::string name;
  std::vector<std::string> names;
  for (bool more = XMLTypeFirstTag(x, name); more; more = XMLTypeNextTag(x, name)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", ""}));
  XMLTypeInit(x, "<?xml v?><!-- c -->", "");
  XMLTypeFirstTag(x, name);
  EXPECT_EQ(name, "?xml");
  XMLTypeNextTag(x, name);
  EXPECT_EQ(name, "!--");
  XMLTypeClear(x);
  EXPECT_TRUE(x.Source.empty());

  EXPECT_EQ(XMLGetAttribute("<a x='1' y=\"2\">", "y"), "2");
  EXPECT_EQ(XMLGetAttribute("<a x='1' y=\"2\">", "z"), "");
  EXPECT_EQ(XMLGetAttribute("<a x=\"&lt;\">", "x", xetXML), "<");
  EXPECT_EQ(XMLGetAttribute("<a x=\"&lt;\">", "x", xetNone), "&lt;");
  EXPECT_EQ(XMLGetAttribute("<a x = \"1\">", "x"), "1");
  EXPECT_EQ(XMLGetAttribute("<a x=1 y=\"2\">", "y"), "");  // an unquoted value swallows what follows

  EXPECT_EQ(XMLFirstTagName("  <abc def>"), "abc");
  EXPECT_EQ(XMLFirstTagName("<abc/>"), "abc");
  EXPECT_EQ(XMLFirstTagName("abc>"), "abc");
  EXPECT_EQ(XMLFirstTagName("<abc"), "");
}

TEST(XMLScan, HTMLToText) {
  struct Case {
    const char* html;
    int32_t flags;
    const char* text;
  } cases[] = {
      {"<p>Hello</p><p>World</p>", htLayout, "Hello\r\n\r\nWorld\r\n\r\n"},
      {"a<!-- <b>x</b> -->b", 0, "ab"},
      {"a < b", 0, "a "},
      {"x&lt;y", htDecodeEntities, "x<y"},
      {"x&lt;y", 0, "x&lt;y"},
      {"a<br>b", htBreakAsSpace, "a b"},
      {"a<br>b", htLayout, "a\r\nb"},
      {"a<br>b", 0, "ab"},
      {"a<BR />b", htLayout, "a\r\nb"},
      {"<table><tr><td>1</td></tr><tr><td>2</td></tr></table>", htLayout, "1\r\n2\r\n"},
      {"<div>a</div><div>b</div>", htLayout, "a\r\nb\r\n"},
      {"a<br><div>b</div>", htLayout, "a\r\nb\r\n"},
      {"a<p>b", htLayout, "a\r\n\r\nb"},
      {"a<br><p>b", htLayout, "a\r\n\r\nb"},
      {"  a \r\n\r\n b  ", htLayout, "a b "},
      {"  a \r\n b", 0, "  a \r\n b"},
      {"a<b<i>c", 0, "a<bc"},
      {"1 > 0", 0, "1 > 0"},
      {"<script>x</script>y", 0, "xy"},
      {"a<b", 0, "a"},
      {"a&amp;lt;", htDecodeEntities, "a&lt;"},
  };
  for (const Case& c : cases) EXPECT_EQ(HTMLToText(c.html, c.flags), c.text) << c.html;
  EXPECT_EQ(HTMLToPlainText("a<br>&amp;", false, true, true), "a &");
  EXPECT_EQ(HTMLToPlainText("a<br>&amp;", false, false, false), "a&amp;");
}

}  // namespace
}  // namespace gs
