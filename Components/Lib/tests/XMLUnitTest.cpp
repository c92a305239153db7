// The XML tree: escaping, entities, paths, attributes and names.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "Components/Lib/XMLUnit.h"

namespace gs {
namespace {

TEST(XMLUnitTree, EncodeTable) {
  struct Case {
    std::string in;
    bool html;
    std::string out;
  } cases[] = {
      {"a  b\tc", false, "a  b&#9;c"},
      {"a  b\tc", true, "a &nbsp;bc"},
      {"<&>\"'", false, "&lt;&amp;&gt;&quot;&apos;"},
      {"<&>\"'", true, "&lt;&amp;&gt;&quot;'"},
      {"l1\r\nl2", false, "l1&#13;&#10;l2"},
      {"l1\r\nl2", true, "l1<br>\r\nl2"},
      {"   x  ", true, " &nbsp;&nbsp;x &nbsp;"},
      {std::string("a\0b\x01\x1f", 5), false, "a b  "},
      {"\xC3\xA9\xFF", false, "\xC3\xA9\xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(XMLEncodeText(c.in, xetXML, c.html), c.out) << c.in;
  EXPECT_EQ(XMLEncodeText("<a>", xetNone, false), "<a>");
}

TEST(XMLUnitTree, DecodeTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"&AMP;", "&"},
      {"&Auml;", "\xC3\x84"},
      {"&auml;", "\xC3\xA4"},
      {"&#65;", "A"},
      {"&#x41;", "A"},
      {"&#X41;", "A"},
      {"&#$41;", "A"},
      {"&#0x41;", "A"},
      {"&#65abc;", "A"},
      {"&nbsp;", " "},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      // The five names in any case; a name one byte short or long of them,
      // or one byte off, is no reference.
      {"&Lt;&gT;&QUOT;&aPoS;&aMp;", "<>\"'&"},
      {"&am;&ampx;&lte;&l;&gtt;&quo;&quott;&apo;&aposs;&qout;&amq;&gl;", "&am;&ampx;&lte;&l;&gtt;&quo;&quott;&apo;&aposs;&qout;&amq;&gl;"},
      {"&iexcl;&yuml;&times;", "\xC2\xA1\xC3\xBF\xC3\x97"},
      {"&bogus;", "&bogus;"},
      {"&;", "&;"},
      {"a & x", "a & x"},
      {"&a&amp;", "&a&"},
      {"x;y", "x;y"},
      {"&#233;", "\xC3\xA9"},
      {"&#x20AC;", "\xE2\x82\xAC"},
      // Beyond the 16-bit range: the real character, not its low 16 bits.
      {"&#x1D11E;", "\xF0\x9D\x84\x9E"},
      {"&#128512;", "\xF0\x9F\x98\x80"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      // No character: the reference stays as written.
      {"&#x110000;", "&#x110000;"},
      {"&#99999999999;", "&#99999999999;"},
      {"&#-5;", "&#-5;"},
      {"&#x;", "&#x;"},
      // Declared entities do not exist here.
      {"&xxe;&lol9;", "&xxe;&lol9;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XMLDecodeText(c.in, xetXML), c.out) << c.in;
    // A node's value decodes where it is stored, to the same text.
    TXMLObject node;
    node.SetXMLValue(c.in);
    EXPECT_EQ(node.Value(xetXML), c.out) << c.in;
    const TXMLObject parsed("<v>" + std::string(c.in) + "</v>");
    ASSERT_NE(parsed.Child("v"), nullptr) << c.in;
    EXPECT_EQ(parsed.Child("v")->Value(xetXML), c.out) << c.in;
    std::string scratch;
    EXPECT_EQ(parsed.Child("v")->ValueView(scratch), c.out) << c.in;
    EXPECT_EQ(node.ValueView(scratch), c.out) << c.in;
  }
  // Without anything to decode the view is the stored text itself, and a
  // CDATA section's text comes as it is.
  const TXMLObject plain("<p>no references here</p><c><![CDATA[a&amp;<b>]]></c>");
  std::string scratch;
  const std::string_view view = plain.Child("p")->ValueView(scratch);
  EXPECT_EQ(view, "no references here");
  EXPECT_TRUE(scratch.empty());
  EXPECT_EQ(plain.Child("c")->ValueView(scratch), plain.Child("c")->Value(xetXML));
  EXPECT_EQ(plain.Child("c")->ValueView(scratch), "a&amp;<b>");
  EXPECT_EQ(TXMLObject().ValueView(scratch), "");
  EXPECT_EQ(XMLDecodeText("&amp;", xetNone), "&amp;");
}

TEST(XMLUnitTree, PathsOnParsedDocument) {
  TXMLObject doc("<a><b id=\"x&amp;y\">x</b><c>1</c><c>2</c><d><id>7</id></d><d k=\"v\">e</d></a>");
  struct Case {
    const char* path;
    TXMLEncodeType decode;
    const char* result;
  } cases[] = {
      {"/a/b", xetXML, "x"},
      {"a/b", xetXML, "x"},
      {"/a//b/", xetXML, "x"},
      {" a / b ", xetXML, "x"},
      {"a/c", xetXML, "1"},
      {"a/c[2]", xetXML, "1"},  // position among all children of a
      {"a/c[3]", xetXML, "2"},
      {"a/c[4]", xetXML, ""},
      {"a/b@id", xetXML, "x&y"},
      {"a/b@id", xetNone, "x&amp;y"},
      {"a/d[id=7]", xetXML, ""},
      {"a/d[id=7]/id", xetXML, "7"},
      {"a/d[id=\"7\"]/id", xetXML, "7"},
      {"a/d[@k=v]", xetXML, "e"},
      {"a/d[@k=\"v\"]", xetXML, "e"},
      {"a/d[.=e]", xetXML, "e"},
      {"a/d[@k]", xetXML, ""},  // first d: k absent compares as empty
      {"a/d[id]/id", xetXML, "7"},
      {"a/x", xetXML, ""},
  };
  for (const Case& c : cases) {
    TXMLObject* node = reinterpret_cast<TXMLObject*>(1);
    EXPECT_EQ(doc.XPath(c.path, c.decode, &node), c.result) << c.path;
    const bool unresolved = std::string(c.path) == "a/x" || std::string(c.path) == "a/c[4]";
    EXPECT_EQ(node == nullptr, unresolved) << c.path;
  }
  EXPECT_EQ(doc.XPathArray("a/c").size(), 2u);
  EXPECT_EQ(doc.XPathArray("a/d[@k=v]").size(), 1u);
  EXPECT_EQ(doc.XPathArray("a/nothing/c").size(), 0u);
  ASSERT_EQ(doc.XPathArray("").size(), 1u);
  EXPECT_EQ(doc.XPathArray("")[0], &doc);
}

TEST(XMLUnitTree, PathCreation) {
  TXMLObject root;
  TXMLObject* n = nullptr;
  EXPECT_EQ(root.XPath("x/y", xetXML, &n, true), "");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n, root.Child("x")->Child("y"));
  root.XPath("p[@k=v]", xetXML, &n, true);
  EXPECT_EQ(n->Attribute("k"), "v");
  root.XPath("q[k=v]", xetXML, &n, true);
  EXPECT_EQ(n->Child("k")->Value(), "v");
  root.SetXPath("x/z@attr", "a<b");
  EXPECT_EQ(root.XPath("x/z"), "a<b");  // the attribute part is ignored when setting
  EXPECT_EQ(root.Child("x")->Child("z")->XMLValue(), "a&lt;b");
  root.SetXPath("x/y", "new");
  EXPECT_EQ(root.Child("x")->ChildArray("y").size(), 1u);
  EXPECT_EQ(root.XML(false, false, 0), "<x><y>new</y><z>a&lt;b</z></x><p k=\"v\"/><q><k>v</k></q>");
}

TEST(XMLUnitTree, NameMatching) {
  TXMLObject root;
  root.AddChild("ns:item", "1");
  EXPECT_NE(root.Child("item"), nullptr);
  EXPECT_NE(root.Child("ns:item"), nullptr);
  EXPECT_EQ(root.Child("Item"), nullptr);
  EXPECT_TRUE(root.Child("ns:item")->XMLNSTag());
  root.AddChild("", "text");
  EXPECT_EQ(root.Child("")->Value(), "text");
}

TEST(XMLUnitTree, Attributes) {
  TXMLObject n;
  n.AddAttribute("a", "1", xetXML, false, false);
  n.AddAttribute("b", "2", xetXML, false, false);
  n.AddAttribute("c", "3", xetXML, false, false);
  n.AddAttribute("a", "", xetXML, true, false);  // removes a; c takes its slot
  ASSERT_EQ(n.Attributes().size(), 2u);
  EXPECT_EQ(n.Attributes()[0].Item, "c");
  EXPECT_EQ(n.Attributes()[1].Item, "b");
  EXPECT_EQ(n.Attribute("b"), "2");
  n.AddAttribute("a", "", xetXML, true, false);  // absent: added with an empty value
  EXPECT_EQ(n.Attributes().size(), 3u);
  n.AddAttribute("B", "<", xetXML, true, true);
  EXPECT_EQ(*n.GetAttribute("b"), "&lt;");
  EXPECT_EQ(n.Attribute("B", xetXML, true), "<");
  EXPECT_EQ(n.Attribute("B", xetXML, false), "");
  EXPECT_EQ(n.GetAttribute("zz"), nullptr);
  EXPECT_FALSE(n.DeleteAttribute("zz"));
  n.AddAttribute("x", "", xetXML, false, false);  // empty without Find: nothing
  EXPECT_EQ(n.Attributes().size(), 3u);
}

TEST(XMLUnitTree, SanitizeNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {{"", true},       {"a", true},          {"_a-1.b:c", true}, {"1a", false}, {"-a", false},
               {"a b", false},   {"a\xB7", true},      {"\xB7", false},     {"\xC0x", true}, {"\xD7", false},
               {"\xF7", false},  {"\xC3\xA9", false},  {"a>", false}};
  for (const Case& c : cases) EXPECT_EQ(IsValidXMLName(c.name), c.valid) << c.name;

  TXMLObject root;
  root.AddChild("ok", "1");
  root.AddChild("1bad", "x");
  root.AddChild("2bad", "y");
  root.AddChild("fine", "2")->AddAttribute("e", "", xetXML, true, false);  // empty attribute value
  root.AddChild("last", "3");
  TXMLObject copy(root);
  EXPECT_FALSE(copy.Sanitize(false));
  EXPECT_EQ(copy.Children().size(), 5u);
  EXPECT_TRUE(root.Sanitize(true));
  ASSERT_EQ(root.Children().size(), 2u);
  EXPECT_EQ(root.Children()[0]->XMLTagName(), "ok");
  EXPECT_EQ(root.Children()[1]->XMLTagName(), "last");
}

// A node's integer value reads by the framework's integer rules: prefixes,
// a sign only before decimal digits, digits up to the first that does not fit.
TEST(XMLUnitTree, AsIntegerReadsTheFrameworkIntegerForms) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"  42abc", 42},       {"$1F", 31},           {"x1f", 31},    {"0X10", 16},
               {"-0x10", 0},          {"+7", 7},             {"-5", -5},     {"", 0},
               {"99999999999", 999999999}, {"2147483648", -2147483647 - 1}, {"$FFFFFFFFF", -1}};
  TXMLObject node;
  for (const Case& c : cases) {
    node.SetAsRawString(c.text);
    EXPECT_EQ(node.AsInteger(), c.value) << c.text;
  }
}

// Children can be removed, reordered and detached, on parsed nodes (whose
// memory belongs to the parse) and on nodes made one by one.
TEST(XMLUnitTree, ChildrenAreWritable) {
  TXMLObject doc("<r><a>1</a><b x=\"y\"><c/></b><d/></r>");
  TXMLObject* r = doc.Child("r");
  ASSERT_NE(r, nullptr);
  r->AddChild("e", "5");

  // Reorder in place: the last two change places.
  TXMLChildren& kids = r->Children();
  ASSERT_EQ(kids.size(), 4u);
  std::swap(kids[2], kids[3]);
  EXPECT_EQ(r->XML(false, false, 0), "<r><a>1</a><b x=\"y\"><c/></b><e>5</e><d/></r>");

  // Detach a parsed child: the caller owns it, and it outlives the tree.
  std::unique_ptr<TXMLObject> b = r->DetachChild(1);
  ASSERT_NE(b, nullptr);
  // Detach one made by AddChild, and remove a parsed one.
  std::unique_ptr<TXMLObject> e = r->DetachChild(1);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(r->RemoveChild(0));
  EXPECT_FALSE(r->RemoveChild(5));
  EXPECT_EQ(r->DetachChild(5), nullptr);
  EXPECT_EQ(r->XML(false, false, 0), "<r><d/></r>");
  doc.Reset();
  EXPECT_EQ(b->XML(false, false, 0), "<b x=\"y\"><c/></b>");
  EXPECT_EQ(e->AsString(), "5");

  // A detached node can join another tree.
  TXMLObject other;
  other.AddChild(std::move(b));
  EXPECT_EQ(other.XPath("b/c"), "");
  EXPECT_NE(other.Child("b")->Child("c"), nullptr);
}

TEST(XMLUnitTree, ValuesAndHelpers) {
  struct Case {
    const char* text;
    bool value;
  } bools[] = {{"Yes", true}, {"-1", true}, {"TRUE", true}, {"no", false}, {"", false}, {"0x10", true}, {"abc", false}};
  for (const Case& c : bools) EXPECT_EQ(TextToBool(c.text), c.value) << c.text;

  TXMLObject root;
  root.AddChild("n", int32_t(-12));
  root.AddChild("b", true);
  root.AddChilds("item", " a ;;b;; ;;c");
  EXPECT_EQ(root.Child("n")->AsInteger(), -12);
  EXPECT_TRUE(root.Child("b")->AsBoolean());
  EXPECT_EQ(root.ChildArray("item").size(), 3u);
  EXPECT_EQ(root.ChildArray("item")[0]->Value(), "a");
  root.SetChild("n", "5&");
  EXPECT_EQ(root.ChildArray("n").size(), 1u);
  EXPECT_EQ(root.Child("n")->XMLValue(), "5&amp;");
  bool found = false;
  EXPECT_EQ(XMLChildValue(&root, "n", xetXML, "d", false, &found), "5&");
  EXPECT_TRUE(found);
  EXPECT_EQ(XMLChildValue(&root, "zz", xetXML, "d", false, &found), "d");
  EXPECT_FALSE(found);
  root.AddChild("empty", "");
  EXPECT_EQ(XMLChildValue(&root, "empty", xetXML, "d", true), "d");
  EXPECT_EQ(XMLChildValue(nullptr, "n", xetXML, "d", false), "d");
  TXMLObject::AddChildIfSet(&root, "skip", "");
  EXPECT_EQ(root.Child("skip"), nullptr);
  EXPECT_EQ(IntToStrOrEmpty(0), "");
  EXPECT_EQ(IntToStrOrEmpty(-3), "-3");

  // The copy is deep: changing it leaves the source alone.
  TXMLObject copy(root);
  copy.Child("n")->SetValue("changed");
  EXPECT_EQ(root.Child("n")->Value(), "5&");
  copy.Reset();
  EXPECT_TRUE(copy.Children().empty());
  EXPECT_FALSE(root.Children().empty());
}

}  // namespace
}  // namespace gs
