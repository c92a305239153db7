/*
 * Checks the template language from the bottom up: how text is cut into tokens, how a token is
 * recognised as a variable, an optional opener or a repeated opener, and what a whole template
 * renders to. The first two groups call TTemplateParser's static functions directly. The rendering
 * tests go through Render, which parses into a new TMultiElement and materialises it with the
 * given variables, so no parsed state passes from one case to the next.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "config/MailTemplateLanguage.h"

namespace gs {
namespace {

// A null vars renders like an empty map. preproc, when given, sees the pieces of text before they
// are joined; html turns on escaping of values.
std::string Render(const std::string& text, const TVarMap* vars, TStringProcessor* preproc = nullptr,
                   bool html = false) {
  TMultiElement root;
  TTemplateParser::Parse(root, text);
  return root.Materiaze(vars, preproc, html);
}

// Builds a map of one entry and hands over ownership, ready to be moved into a list or a parent
// map.
std::unique_ptr<TVarMap> Item(const std::string& name, const std::string& value) {
  auto map = std::make_unique<TVarMap>();
  map->AddString(name, value);
  return map;
}

TEST(TemplateTokensTest, CutsBraceTokensAndLiteralRuns) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"Hello {Name}!", {"Hello ", "{Name}", "!"}},
      {"a{b", {"a", "{b"}},
      {"{a}{b}", {"{a}", "{b}"}},
      {"{x {y}z", {"{x {y}", "z"}},  // a brace token runs to the first "}"
      {"}}{", {"}}", "{"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::string_view data = c.text;
    std::vector<std::string> got;
    // NextToken takes its token off the front of data, so the loop ends when data is used up and
    // an empty token comes back. For "a{b" it yields "a", then the unclosed "{b".
    for (std::string_view t; !(t = TTemplateParser::NextToken(data)).empty();) got.emplace_back(t);
    EXPECT_EQ(got, c.tokens) << c.text;
  }
}

TEST(TemplateTokensTest, ClassifiesTagsExactly) {
  enum Kind { Var, Opt, Dyn, None };
  struct Case {
    const char* token;
    Kind kind;
    const char* name;
  } cases[] = {
      {"{Name}", Var, "Name"},         {"{a:b*}", Var, "a:b*"},
      {"{optional}", Var, "optional"}, {"{dynamic}", Var, "dynamic"},
      {"{optional Head}", Opt, "Head"}, {"{dynamic Blocks}", Dyn, "Blocks"},
      {"{Optional Head}", None, ""},   {"{Dynamic x}", None, ""},
      {"{optional  Head}", None, ""},  {"{optional a:b}", None, ""},
      {"{dynamic a1}", None, ""},      {"{}", None, ""},
      {"{name with space}", None, ""}, {"{ color: red }", None, ""},
      {"{/optional}", None, ""},       {"{Name", None, ""},
      {"{Na\xC3\xA9}", None, ""},
  };
  for (const auto& c : cases) {
    std::string name;
    // All three matchers run on each token, so a case also proves that the others refuse it:
    // "{optional}" has no block name and counts as a variable, while "{optional  Head}" with two
    // spaces is none of them.
    const bool var = TTemplateParser::MatchVariable(c.token, name);
    std::string optName, dynName;
    const bool opt = TTemplateParser::MatchOptional(c.token, optName);
    const bool dyn = TTemplateParser::MatchDynamic(c.token, dynName);
    EXPECT_EQ(var, c.kind == Var) << c.token;
    EXPECT_EQ(opt, c.kind == Opt) << c.token;
    EXPECT_EQ(dyn, c.kind == Dyn) << c.token;
    const std::string& got = c.kind == Var ? name : c.kind == Opt ? optName : dynName;
    if (c.kind != None) {
      EXPECT_EQ(got, c.name) << c.token;
    }
  }
}

TEST(TemplateMaterializeTest, VariablesAndLiteralBraces) {
  TVarMap vars;
  vars.AddString("Name", "Ann");
  vars.AddString("a:b", "colon");
  vars.AddList("List")->Add(Item("x", "y"));
  TVarMap empty;
  struct Case {
    const char* text;
    const TVarMap* vars;
    const char* want;
  } cases[] = {
      {"Hello {Name}!", &vars, "Hello Ann!"},
      {"Hello {Name}!", &empty, "Hello !"},
      {"Hello {Name}!", nullptr, "Hello !"},
      {"{name}/{NAME}", &vars, "Ann/Ann"},
      {"{a:b}", &vars, "colon"},
      {"[{List}]", &vars, "[]"},  // a list or map prints nothing
      {"a{b", &vars, "a{b"},
      {"{name with space}", &vars, "{name with space}"},
      {"p { color: red }", &vars, "p { color: red }"},
      {"x{/optional}y{/dynamic}", &vars, "x{/optional}y{/dynamic}"},
      {"{Dynamic List}z{/dynamic}", &vars, "{Dynamic List}z{/dynamic}"},
      {"{dynamic Name}never{/dynamic}", &vars, ""},  // a repeated block over a string
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text, c.vars), c.want) << c.text;
}

TEST(TemplateMaterializeTest, OptionalBlocks) {
  const std::string text = "{optional Heading}<h1>{Heading}</h1>{/optional}";
  TVarMap vars;
  EXPECT_EQ(Render(text, &vars), "");
  vars.AddString("Heading", "");
  EXPECT_EQ(Render(text, &vars), "");
  // Names ignore case, so this value takes the place of the empty one and the block appears.
  vars.AddString("heading", "Hi");
  EXPECT_EQ(Render(text, &vars), "<h1>Hi</h1>");

  // A list decides by its items; a map always shows; the block reads the
  // surrounding variables, not the gate's own map.
  TVarMap outer;
  outer.AddString("T", "outer");
  outer.AddList("L");
  outer.Add("M", Item("T", "inner"));
  // L is still empty and hides its block. M shows, yet {T} inside gives "outer", not the map's own
  // "inner".
  EXPECT_EQ(Render("{optional L}list{/optional}{optional M}map {T}{/optional}", &outer), "map outer");
  static_cast<TVarList*>(outer.Get("L"))->Add(Item("a", "b"));
  EXPECT_EQ(Render("{optional L}list{/optional}", &outer), "list");

  // Never closed: the end of the text closes it.
  EXPECT_EQ(Render("a{optional T}b{T}c", &outer), "abouterc");
  // X is missing, so the unclosed block hides everything up to the end, {T} included, though T has
  // a value.
  EXPECT_EQ(Render("a{optional X}b{T}c", &outer), "a");
  // Inside an optional block the other closer is text.
  EXPECT_EQ(Render("{optional T}1{/dynamic}2{/optional}3", &outer), "1{/dynamic}23");
}

TEST(TemplateMaterializeTest, RepeatedBlocksSeeOnlyTheirItem) {
  TVarMap vars;
  vars.AddString("Title", "outer");
  TVarList* blocks = vars.AddList("Blocks");
  for (const char* t : {"one", "two", "three"}) blocks->Add(Item("Title", t));
  blocks->Add(std::make_unique<TVarString>("not a map"));  // skipped
  EXPECT_EQ(Render("{dynamic Blocks}<p>{Title}</p>{/dynamic}", &vars), "<p>one</p><p>two</p><p>three</p>");

  // Nested: an optional block inside a repeated one reads the item.
  TVarMap nested;
  TVarList* rows = nested.AddList("Rows");
  rows->Add(Item("Note", "n1"));
  rows->Add(Item("Other", "x"));
  // The second row has no Note, so only its optional part drops out and the brackets around it
  // remain as "[]".
  EXPECT_EQ(Render("{dynamic Rows}[{optional Note}{Note}{/optional}]{/dynamic}", &nested), "[n1][]");
}

TEST(TemplateMaterializeTest, ProcessorSeesEveryPieceAndHTMLEscapesUntrustedValues) {
  // Records its input before changing it, so the test can check where the text was cut as well as
  // the result.
  struct Upper : TStringProcessor {
    std::vector<std::string> seen;
    std::string DoIt(const std::string& s) override {
      seen.push_back(s);
      std::string out = s;
      for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return out;
    }
  } upper;
  TVarMap vars;
  vars.AddString("Name", "ann");
  EXPECT_EQ(Render("hi {Name}!", &vars, &upper), "HI ANN!");
  EXPECT_EQ(upper.seen, (std::vector<std::string>{"hi ", "ann", "!"}));

  TVarMap html;
  html.AddString("Value", "<b>\"Tom\" & 'Jerry'</b>");
  // The third argument marks the value as markup, which goes in unescaped even with html on.
  html.AddString("Markup", "<b>bold</b>", true);
  EXPECT_EQ(Render("<p>{Value}</p>{Markup}", &html, nullptr, true),
            "<p>&lt;b&gt;&quot;Tom&quot; &amp; &#39;Jerry&#39;&lt;/b&gt;</p><b>bold</b>");
  // Escaping comes after the processor, so what it inserts is escaped too.
  struct Inject : TStringProcessor {
    // Replaces only a piece that is exactly "%%x%%", which works because the value arrives apart
    // from the literal text around it.
    std::string DoIt(const std::string& s) override { return s == "%%x%%" ? "<script>" : s; }
  } inject;
  TVarMap expand;
  expand.AddString("V", "%%x%%");
  EXPECT_EQ(Render("<i>{V}</i>", &expand, &inject, true), "<i>&lt;script&gt;</i>");
  // Without HTML escaping (plain templates) values go in unchanged.
  EXPECT_EQ(Render("{Value}", &html), "<b>\"Tom\" & 'Jerry'</b>");
}

TEST(TemplateMaterializeTest, DeepNestingStaysBounded) {
  std::string text;
  // No block is closed, and A is non-empty so that the blocks show. The first kMaxTemplateNesting
  // openers become blocks and vanish from the output; the other ten come out as text, followed by
  // the "x" of {A}.
  for (size_t i = 0; i < kMaxTemplateNesting + 10; ++i) text += "{optional A}";
  text += "{A}";
  TVarMap vars;
  vars.AddString("A", "x");
  const std::string out = Render(text, &vars);
  // The openers past the limit stay text; the value is still reached.
  std::string want;
  for (size_t i = 0; i < 10; ++i) want += "{optional A}";
  EXPECT_EQ(out, want + "x");
}

}  // namespace
}  // namespace gs
