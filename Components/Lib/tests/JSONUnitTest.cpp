#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "Components/Lib/JSONUnit.h"
#include "Components/Lib/StringUnit.h"

namespace gs {
namespace {

std::string RoundTrip(const std::string& text) {
  auto v = TjxJSON::ParseText(text);
  return v ? TjxJSON::GenerateText(v.get()) : std::string("<nil>");
}

// Documents in the grammar, and the compact text they come back as.
TEST(JSONUnit, ParsesAndRegeneratesDocuments) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
      {" [ 1 , \"x\" , true , false , null ] ", "[1,\"x\",true,false,null]"},
      {"{\"k\" : {\"l\": [ [], {} ]}}", "{\"k\":{\"l\":[[],{}]}}"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"\"top\"", "\"top\""},
      {"42", "42"},
      {"null", "null"},
      {"[-0]", "[0]"},
      {"[1E2, 1e+2, 1e-2, -1.5E-7]", "[100,100,0.01,-1.5E-7]"},
      {"[123456789012345, 1e15, 0.00001, 0.000001]", "[123456789012345,1E15,0.00001,1E-6]"},
      {"[0.1, 2.5, -3.25, 1e308]", "[0.1,2.5,-3.25,1E308]"},
      {"[0e-400, -0.000e99999]", "[0,0]"},  // zero in any form is in range
      {"{\"k\":\"x\"} trailing garbage ]]", "{\"k\":\"x\"}"},
      // Tolerances the format allows beyond the grammar.
      {"[1 2,]", "[1,2]"},
      {"{\"a\":1 \"b\":2,}", "{\"a\":1,\"b\":2}"},
      {"+5", "5"},
      {"[007]", "[7]"},
      {"\t\r\n\x01[1]", "[1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundTrip(c.in), c.out) << c.in;
}

TEST(JSONUnit, RejectsMalformedText) {
  const char* cases[] = {
      "", "   ", "[1,,2]", "5.", ".5", "-", "1e", "1e+", "[", "[1", "{", "{\"a\"", "{\"a\" 1}", "{\"a\":}",
      "{1:2}", "{,}", "[,1]", "\"abc", "\"abc\\", "\"\\u12\"", "\"\\u12G4\"", "tru", "nul", "fals", "TRUE",
      "[1e400]", "[-1e400]", "[1e-400]", "[-2.5e-400]", "[0.0000001e-330]", "{\"a\":[1,{\"b\":]}}", "]", "}", "'x'", "NaN", "Infinity",
  };
  for (const char* c : cases) EXPECT_EQ(TjxJSON::ParseText(c), nullptr) << c;
}

TEST(JSONUnit, StringEscapesAndUnicode) {
  struct Case {
    const char* in;
    std::u16string value;
  } cases[] = {
      {"\"\\u00e9\"", u"\u00e9"},
      {"\"\\q\"", u""},  // an unknown escape is dropped with its backslash
      {"\"a\\\"b\\\\c\\/d\"", u"a\"b\\c/d"},
      {"\"\\b\\f\\n\\r\\t\"", u"\b\f\n\r\t"},
      {"\"\\uD834\\uDD1E\"", u"\U0001D11E"},       // a pair of escapes
      {"\"\xF0\x9D\x84\x9E\"", u"\U0001D11E"},     // the same character as raw UTF-8
      {"\"\xE2\x82\xAC x\"", u"\u20AC x"},
      {"\"\\uDD1E\"", std::u16string(1, char16_t(0xDD1E))},  // a lone surrogate stays one unit
      {"\"line\nbreak\"", u"line\nbreak"},                     // raw controls are taken as they are
      {"\"\\u0000\"", std::u16string(1, u'\0')},
  };
  for (const Case& c : cases) {
    auto v = TjxJSON::ParseText(c.in);
    ASSERT_NE(v, nullptr) << c.in;
    ASSERT_EQ(v->SelfType(), jsString);
    EXPECT_EQ(std::get<std::u16string>(v->Value()), c.value) << c.in;
  }
}

// Names and values of up to seven units below 256 are held inside the node,
// one byte a unit; longer ones outside, one byte a unit when every unit fits
// in one and two otherwise, behind a shorter header up to 31 units: texts on
// either side of those edges, and values replaced across them, must come
// back whole.
TEST(JSONUnit, TextsAcrossTheInlineEdge) {
  const std::u16string texts[] = {u"", u"a", u"abcdefg", u"abcdefgh", u"\u00e9bcdefg", u"\u00e9bcdefgh",
                                  std::u16string(u"ab\0cdefghij", 11), std::u16string(300, u'x'),
                                  u"\u00ffbcdefg", u"\u0100", u"abcdefgh\u0100", u"\U0001D11E",
                                  std::u16string(31, u'y'), std::u16string(32, u'z'),
                                  std::u16string(30, u'w') + u"\u00e9", std::u16string(31, u'v') + u"\u0100"};
  for (const std::u16string& name : texts) {
    for (const std::u16string& value : texts) {
      TjxJSONobject obj;
      obj.Add(name, value);
      const std::string text = TjxJSON::GenerateText(&obj);
      auto parsed = TjxJSON::ParseText(text);
      ASSERT_NE(parsed, nullptr) << text;
      auto* back = static_cast<TjxJSONobject*>(parsed.get());
      ASSERT_EQ(back->Count(), 1);
      EXPECT_EQ(back->NameOf(0), name) << text;
      // (Read through the member: an empty name reads as no member by index.)
      TjxJSONbase* v = static_cast<TjxJSONobjectmethod*>(back->Child(0))->ObjValue();
      ASSERT_EQ(v->SelfType(), jsString);
      EXPECT_EQ(static_cast<TjxJSONstring*>(v)->AsWide(), value) << text;
      EXPECT_EQ(back->IndexOfName(name), 0) << text;
      // Replaced by each other length, long to short and short to long.
      for (const std::u16string& next : texts) {
        v->SetValue(TjxVariant(next));
        EXPECT_EQ(std::get<std::u16string>(v->Value()), next);
      }
    }
  }
}

// A parsed tree lives in the parse's memory: every change made to it later
// (values and names replaced across the inline edge, items added to arrays
// made at their exact size, items deleted and replaced) must hold, and the
// tree must stay whole after the text is gone and in another thread.
TEST(JSONUnit, ParsedTreesTakeEveryChange) {
  std::unique_ptr<TjxJSONbase> v;
  {
    std::string text = "{\"name\":\"a value longer than seven\",\"list\":[1,\"two and more\",{\"k\":null}],"
                       "\"a long member name\":true}";
    v = TjxJSON::ParseText(text);
    text.assign(text.size(), 'x');
  }
  ASSERT_NE(v, nullptr);
  auto* obj = static_cast<TjxJSONobject*>(v.get());
  auto* list = static_cast<TjxJSONlist*>(obj->Field(u"list"));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->SelfType(), jsList);
  obj->Field(u"name")->SetValue(TjxVariant(std::u16string(u"short")));
  list->Child(1)->SetValue(TjxVariant(std::u16string(40, u'z')));
  list->SetChild(0, TjxJSONstring::Generate(u"replaced by a pool value"));
  list->Add(std::u16string(u"added to a parsed list"));
  list->Add(3.5);
  list->Delete(2);
  EXPECT_EQ(TjxJSON::GenerateText(list),
            "[\"replaced by a pool value\",\"" + std::string(40, 'z') + "\",\"added to a parsed list\",3.5]");
  static_cast<TjxJSONobjectmethod*>(obj->Child(2))->SetName(u"renamed to a longer name");
  static_cast<TjxJSONobjectmethod*>(obj->Child(0))->SetObjValue(TjxJSONnumber::Generate(7));
  obj->Add(u"added", std::u16string(u"to a parsed object"));
  obj->Delete(1);
  const std::string expected =
      "{\"name\":7,\"renamed to a longer name\":true,\"added\":\"to a parsed object\"}";
  EXPECT_EQ(TjxJSON::GenerateText(obj), expected);
  EXPECT_EQ(obj->getString("added"), "to a parsed object");

  // Made in one thread, read, changed and freed in another.
  auto other = TjxJSON::ParseText("[[\"first long text\",{\"member name\":[1,2,3]}],\"second long text\"]");
  ASSERT_NE(other, nullptr);
  std::string seen;
  std::thread([&] {
    other->Child(0)->SetChild(0, TjxJSONboolean::Generate(false));
    seen = TjxJSON::GenerateText(other.get());
    other.reset();
  }).join();
  EXPECT_EQ(seen, "[[false,{\"member name\":[1,2,3]}],\"second long text\"]");

  // The outermost list of a parse grows and shrinks like any other.
  auto root = TjxJSON::ParseText("[1,\"x\",[2],{\"k\":[]}]");
  ASSERT_NE(root, nullptr);
  auto* rootList = static_cast<TjxJSONlist*>(root.get());
  for (int i = 0; i < 20; ++i) rootList->Add(int32_t(i));
  rootList->Delete(0);
  rootList->SetChild(0, std::make_unique<TjxJSONnull>());
  EXPECT_EQ(rootList->Count(), 23);
  EXPECT_EQ(TjxJSON::GenerateText(rootList),
            "[null,[2],{\"k\":[]},0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]");

  // Values changed in objects otherwise left as parsed go with the tree
  // (texts this long come from the heap, where the sanitizer sees a leak).
  auto kept = TjxJSON::ParseText("{\"k\":\"v\",\"o\":{\"n\":1,\"m\":2}}");
  ASSERT_NE(kept, nullptr);
  kept->Field(u"k")->SetValue(TjxVariant(std::u16string(300, u'y')));
  auto* inner = static_cast<TjxJSONobject*>(kept->Field(u"o"));
  inner->OldSetField(u"m", TjxJSONstring::Generate(std::u16string(300, u'\u20ac')));
  EXPECT_EQ(inner->IndexOfItem(inner->Child(1)), 1);
  EXPECT_EQ(inner->IndexOfObject(inner->Field(u"m")), 1);
  EXPECT_EQ(TjxJSON::GenerateText(inner), "{\"n\":1,\"m\":\"" + WideToStr(std::u16string(300, u'\u20ac'), false) + "\"}");
}

// A parsed object's numbers, strings, Booleans and nulls are held inside
// their members: each reads, changes and is replaced like any other value,
// keeps its address, and is freed once, with its member or when replaced
// (texts this long come from the heap, where the sanitizer sees a leak or
// a double free).
TEST(JSONUnit, ValuesHeldInsideMembers) {
  const std::string longText(300, 'y');
  const struct {
    const char* text;
    TjxJSONtypes type;
    TjxVariant value;
    TjxVariant change;
    std::string changed;  // as written after the change
  } cases[] = {
      {"-2.5e3", jsNumber, -2500.0, 7.0, "7"},
      {"0", jsNumber, 0.0, 0.5, "0.5"},
      {"\"short\"", jsString, std::u16string(u"short"), std::u16string(300, u'y'), "\"" + longText + "\""},
      {"\"a text longer than seven \\u20ac\"", jsString, std::u16string(u"a text longer than seven \u20ac"),
       std::u16string(u"s"), "\"s\""},
      {"true", jsBoolean, true, false, "false"},
      {"false", jsBoolean, false, true, "true"},
      {"null", jsNull, TjxVariant(), TjxVariant(), "null"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("{\"list\":[1],\"v\":") + c.text + ",\"w\":" + c.text + "}";
    auto parsed = TjxJSON::ParseText(text);
    ASSERT_NE(parsed, nullptr) << text;
    auto* obj = static_cast<TjxJSONobject*>(parsed.get());
    TjxJSONbase* v = static_cast<TjxJSONobjectmethod*>(obj->Child(1))->ObjValue();
    ASSERT_NE(v, nullptr) << text;
    EXPECT_EQ(v->SelfType(), c.type) << text;
    EXPECT_TRUE(v->Value() == c.value) << text;
    EXPECT_EQ(obj->Field(u"v"), v) << text;
    EXPECT_EQ(obj->IndexOfObject(obj->Field(u"w")), 2) << text;
    v->SetValue(c.change);
    TjxJSONbase* w = obj->Field(u"w");
    w->SetValue(c.change);
    obj->OldSetField(u"w", TjxJSONlist::Generate());
    EXPECT_EQ(obj->IndexOfObject(w), -1) << text;
    EXPECT_EQ(obj->Field(u"v"), v) << text;
    EXPECT_EQ(TjxJSON::GenerateText(obj), "{\"list\":[1],\"v\":" + c.changed + ",\"w\":[]}") << text;
    // Moved into the item list by a delete, then replaced as a whole.
    obj->Delete(0);
    EXPECT_EQ(obj->Field(u"v"), v) << text;
    static_cast<TjxJSONobjectmethod*>(obj->Child(0))->SetObjValue(TjxJSONstring::Generate(std::u16string(300, u'z')));
    EXPECT_EQ(obj->getString("v"), std::string(300, 'z')) << text;
  }
}

// A nested list of scalars keeps the values the parse made side by side,
// with no pointer array, until it is changed; any other list gets one. Both
// kinds must read, write, change and free alike, items keeping their
// addresses across the first change (texts this long come from the heap,
// where the sanitizer sees a leak or a double free).
TEST(JSONUnit, NestedScalarListsReadAndChangeAlike) {
  const struct {
    const char* list;
    std::vector<std::string> items;  // as written
  } cases[] = {
      {"[1,2.5,-3]", {"1", "2.5", "-3"}},
      {"[\"a\",\"a text longer than seven\",\"\\u20ac wide\",\"\"]",
       {"\"a\"", "\"a text longer than seven\"", "\"\xE2\x82\xAC wide\"", "\"\""}},
      // Nulls are smaller than the others: one before a scalar, and last.
      {"[true,null,null,1,false,null]", {"true", "null", "null", "1", "false", "null"}},
      {"[null]", {"null"}},
      {"[null,[1],2]", {"null", "[1]", "2"}},
      {"[1,{\"k\":null},\"x\"]", {"1", "{\"k\":null}", "\"x\""}},
      {"[[],[null,null],[[true]]]", {"[]", "[null,null]", "[[true]]"}},
  };
  for (const auto& c : cases) {
    std::string list = "[";
    for (const std::string& item : c.items) list += (list.size() > 1 ? "," : "") + item;
    list += "]";
    const std::string text = std::string("{\"a\":") + c.list + ",\"b\":[" + c.list + "]}";
    auto parsed = TjxJSON::ParseText(text);
    ASSERT_NE(parsed, nullptr) << text;
    EXPECT_EQ(TjxJSON::GenerateText(parsed.get()), "{\"a\":" + list + ",\"b\":[" + list + "]}");
    auto* obj = static_cast<TjxJSONobject*>(parsed.get());
    for (TjxJSONbase* l : {obj->Field(u"a"), obj->Field(u"b")->Child(0)}) {
      ASSERT_NE(l, nullptr) << text;
      ASSERT_EQ(l->SelfType(), jsList) << text;
      auto* items = static_cast<TjxJSONlist*>(l);
      const int32_t n = items->Count();
      ASSERT_EQ(n, static_cast<int32_t>(c.items.size())) << text;
      EXPECT_EQ(items->Child(-1), nullptr);
      EXPECT_EQ(items->Child(n), nullptr);
      std::vector<TjxJSONbase*> held;
      for (int32_t i = 0; i < n; ++i) {
        held.push_back(items->Child(i));
        EXPECT_EQ(TjxJSON::GenerateText(held.back()), c.items[static_cast<size_t>(i)]) << text;
        EXPECT_EQ(items->IndexOf(held.back()), i) << text;
      }
      EXPECT_EQ(items->IndexOf(items), -1);
      // Changed in place first (the list stays as it was made), then as a list.
      if (held[0]->SelfType() == jsString) held[0]->SetValue(TjxVariant(std::u16string(300, u'y')));
      std::string last = TjxJSON::GenerateText(held.back());
      items->Add(std::u16string(300, u'z'));
      items->Delete(0);
      items->SetChild(0, TjxJSONnumber::Generate(9));
      ASSERT_EQ(items->Count(), n);
      EXPECT_EQ(items->getInt(0), 9) << text;
      if (n > 1) {
        EXPECT_EQ(items->Child(n - 2), held.back()) << text;
        EXPECT_EQ(TjxJSON::GenerateText(items->Child(n - 2)), last) << text;
        EXPECT_EQ(items->IndexOf(held.back()), n - 2) << text;
        EXPECT_EQ(TjxJSON::GenerateText(items->Child(n - 1)), "\"" + std::string(300, 'z') + "\"");
      }
    }
  }

  // Values changed while the list is left as parsed go with the tree.
  auto kept = TjxJSON::ParseText("[[\"v\",\"w\"]]");
  ASSERT_NE(kept, nullptr);
  kept->Child(0)->Child(1)->SetValue(TjxVariant(std::u16string(300, u'\u20ac')));
  EXPECT_EQ(TjxJSON::GenerateText(kept.get()),
            "[[\"v\",\"" + WideToStr(std::u16string(300, u'\u20ac'), false) + "\"]]");

  // A list longer than the arena's first block (sized from the text) goes
  // on in another block: its items come out whole and in order.
  std::string big = "[[";
  for (int i = 0; i < 200000; ++i) big += (i ? "," : "") + std::to_string(i % 10);
  big += "]]";
  auto large = TjxJSON::ParseText(big);
  ASSERT_NE(large, nullptr);
  ASSERT_EQ(large->Child(0)->Count(), 200000);
  EXPECT_EQ(static_cast<TjxJSONlist*>(large->Child(0))->getInt(199999), 9);
  EXPECT_EQ(TjxJSON::GenerateText(large.get()), big);
}

// A parse that fails deep inside a document frees what it made (the
// sanitizer build checks for leaks).
TEST(JSONUnit, FailedParsesLeaveNothing) {
  const char* cases[] = {"[\"a text longer than seven\",{\"member\":[1,2,{\"x\":}]}]",
                         "{\"a\":[\"long enough text\",\"another long one\"],\"b\":{\"c\":tru}}",
                         "[[[[[\"long enough text\"]]]]"};
  for (const char* c : cases) EXPECT_EQ(TjxJSON::ParseText(c), nullptr) << c;
}

TEST(JSONUnit, GeneratorEscapes) {
  auto s = TjxJSONstring::Generate(std::u16string(u"\"/") + char16_t(1) + u"\\\t\u00e9\U0001D11E");
  EXPECT_EQ(TjxJSON::GenerateText(s.get()), "\"\\\"\\/\\u0001\\\\\\t\xC3\xA9\xF0\x9D\x84\x9E\"");
  // A lone surrogate is written as its escape so that it survives a round trip.
  auto lone = TjxJSONstring::Generate(std::u16string(1, char16_t(0xD834)));
  const std::string text = TjxJSON::GenerateText(lone.get());
  EXPECT_EQ(text, "\"\\uD834\"");
  auto back = TjxJSON::ParseText(text);
  EXPECT_EQ(std::get<std::u16string>(back->Value()), std::u16string(1, char16_t(0xD834)));
  // Non-finite numbers have no JSON form.
  auto inf = TjxJSONnumber::Generate(HUGE_VAL);
  EXPECT_EQ(TjxJSON::GenerateText(inf.get()), "null");
  EXPECT_EQ(TjxJSON::GenerateText(nullptr), "");
  TjxJSONbase plain;
  EXPECT_EQ(TjxJSON::GenerateText(&plain), "");
}

TEST(JSONUnit, NumberForms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},       {42, "42"},         {-42, "-42"},         {1e20, "1E20"},
      {1.5e-7, "1.5E-7"}, {0.1 + 0.2, "0.3"}, {1.0 / 3, "0.333333333333333"},
      {123456789012345678.0, "1.23456789012346E17"},                {-0.0, "0"},
  };
  for (const Case& c : cases) {
    auto n = TjxJSONnumber::Generate(c.v);
    EXPECT_EQ(TjxJSON::GenerateText(n.get()), c.text) << c.v;
  }
  auto v = TjxJSON::ParseText("1e5");
  EXPECT_EQ(std::get<double>(v->Value()), 100000);
}

// The general form with 15 significant digits, made from printf's rounding
// as the writer's reference.
std::string ReferenceNumber(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return "0";
  char text[64];
  std::snprintf(text, sizeof(text), "%.14e", v);
  std::string digits;
  const char* p = text + (text[0] == '-');
  for (; *p != 'e'; ++p)
    if (*p != '.') digits += *p;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exp10 = std::atoi(p + 1);
  std::string out = v < 0 ? "-" : "";
  if (exp10 >= -5 && exp10 <= 14) {
    if (exp10 < 0) return out + "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
    const size_t intDigits = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= intDigits) return out + digits + std::string(intDigits - digits.size(), '0');
    return out + digits.substr(0, intDigits) + "." + digits.substr(intDigits);
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + "E" + std::to_string(exp10);
}

// Numbers whose shortest form has up to 15 digits are written from it, the
// others from a rounding: both must give printf's 15-digit form. Random
// bit patterns reach every exponent (subnormals too); short decimals,
// sums of them and neighbours of powers of ten sit on the edges between
// the two ways and between the fixed and exponent forms.
TEST(JSONUnit, NumbersMatchTheRoundedForm) {
  std::mt19937_64 random(173);
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    values.push_back(d);
    values.push_back(static_cast<double>(static_cast<int64_t>(random() % 2000000) - 1000000) / 1000.0);
    values.push_back(static_cast<double>(i) * 0.37);
    values.push_back(0.1 * static_cast<double>(i % 97) + 0.2);
  }
  for (int e = -330; e <= 310; ++e) {
    const double p = std::pow(10.0, e);
    for (double d : {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL), 9.999999999999995 * p, 0.5 * p})
      values.push_back(d);
  }
  for (double d : {4.9406564584124654e-324, 2.2250738585072009e-308, 2.2250738585072014e-308, 1.7976931348623157e308,
                   123456789012345.6, 999999999999999.9, 1e15, 0.1 + 0.2, 1.0 / 3})
    values.push_back(d);
  for (double v : values) {
    auto n = TjxJSONnumber::Generate(v);
    ASSERT_EQ(TjxJSON::GenerateText(n.get()), ReferenceNumber(v)) << std::hexfloat << v;
  }
}

// Runs of plain bytes are copied eight at a time: a byte that needs more
// than itself must be caught at every place in such a run, and at the ends.
TEST(JSONUnit, EscapesAnywhereInARun) {
  struct Case {
    char16_t unit;
    const char* written;
  } cases[] = {{u'"', "\\\""}, {u'/', "\\/"},     {u'\\', "\\\\"},       {u'\n', "\\n"},
               {u'\x01', "\\u0001"}, {u'\x1F', "\\u001F"}, {u'\x7F', "\x7F"},      {u'\u00e9', "\xC3\xA9"},
               {u'\u0080', "\xC2\x80"}, {u' ', " "},        {u'!', "!"},          {u'~', "~"},
               {u'\u20AC', "\xE2\x82\xAC"}, {u'\u00FF', "\xC3\xBF"}};
  for (const Case& c : cases) {
    for (size_t length : {1u, 7u, 8u, 9u, 16u, 17u, 24u}) {
      for (size_t at = 0; at < length; ++at) {
        std::u16string text(length, u'a');
        text[at] = c.unit;
        auto s = TjxJSONstring::Generate(text);
        const std::string expected =
            "\"" + std::string(at, 'a') + c.written + std::string(length - at - 1, 'a') + "\"";
        ASSERT_EQ(TjxJSON::GenerateText(s.get()), expected) << int(c.unit) << " at " << at << " of " << length;
      }
    }
  }
}

// Long texts are written in chunks and joined at the end: the whole must
// be the items' own texts joined, across chunks and with items larger
// than a chunk (one whose escapes need more room than a chunk holds).
TEST(JSONUnit, LongTextsComeOutWhole) {
  auto list = TjxJSONlist::Generate();
  std::string expected = "[";
  auto add = [&](std::unique_ptr<TjxJSONbase> item) {
    const std::string text = TjxJSON::GenerateText(item.get());
    if (list->Count() > 0) expected += ",";
    expected += text;
    list->Add(std::move(item));
  };
  for (int i = 0; i < 30000; ++i) {
    auto obj = TjxJSONobject::Generate();
    obj->Add(u"n", static_cast<double>(i) * 0.37);
    obj->Add(u"text", std::u16string(static_cast<size_t>(i % 61), u"ab\u00e9\"/"[i % 5]));
    add(std::move(obj));
    if (i == 12000) add(TjxJSONstring::Generate(std::u16string(200000, u'x')));
    if (i == 20000) add(TjxJSONstring::Generate(std::u16string(30000, u'\x01')));
  }
  expected += "]";
  const std::string text = TjxJSON::GenerateText(list.get());
  ASSERT_GT(text.size(), 1000000u);
  EXPECT_TRUE(text == expected);
  auto parsed = TjxJSON::ParseText(text);
  ASSERT_NE(parsed, nullptr);
  EXPECT_TRUE(TjxJSON::GenerateText(parsed.get()) == expected);
}

TEST(JSONUnit, DepthIsBounded) {
  auto nested = [](int n, char open, char close) { return std::string(n, open) + std::string(n, close); };
  EXPECT_NE(TjxJSON::ParseText(nested(TjxJSON::MaxDepth, '[', ']')), nullptr);
  EXPECT_EQ(TjxJSON::ParseText(nested(TjxJSON::MaxDepth + 1, '[', ']')), nullptr);
  EXPECT_EQ(TjxJSON::ParseText(std::string(200000, '[')), nullptr);
  std::string objects;
  for (int i = 0; i < 5000; ++i) objects += "{\"a\":";
  EXPECT_EQ(TjxJSON::ParseText(objects + "1" + std::string(5000, '}')), nullptr);
}

TEST(JSONUnit, DuplicateNamesAndFieldLookup) {
  auto v = TjxJSON::ParseText("{\"a\":1,\"b\":\"x\",\"a\":2}");
  ASSERT_NE(v, nullptr);
  auto* obj = static_cast<TjxJSONobject*>(v.get());
  EXPECT_EQ(obj->Count(), 3);
  EXPECT_EQ(std::get<double>(obj->Field(u"a")->Value()), 1);
  EXPECT_EQ(obj->IndexOfName(u"a"), 0);
  EXPECT_EQ(obj->Field(u"A"), nullptr);  // names are case-sensitive
  EXPECT_EQ(obj->NameOf(2), u"a");
  EXPECT_EQ(std::get<double>(obj->FieldByIndex(2)->Value()), 1);  // first of that name
  auto* member = dynamic_cast<TjxJSONobjectmethod*>(obj->Field(TjxVariant(int32_t(1))));
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->Name(), u"b");
  EXPECT_EQ(obj->getString("b"), "x");
  EXPECT_EQ(obj->getInt("missing"), 0);
  EXPECT_THROW(obj->getInt("b"), EInvalidCast);
  EXPECT_EQ(obj->IndexOfObject(obj->Field(u"b")), 1);
}

TEST(JSONUnit, LookupsStayRightAfterDeletes) {
  auto v = TjxJSON::ParseText("{\"a\":1,\"b\":2,\"c\":3}");
  auto* obj = static_cast<TjxJSONobject*>(v.get());
  obj->Delete(0);
  EXPECT_EQ(std::get<double>(obj->Field(u"b")->Value()), 2);
  EXPECT_EQ(std::get<double>(obj->Field(u"c")->Value()), 3);
  EXPECT_EQ(obj->Field(u"a"), nullptr);
  EXPECT_EQ(TjxJSON::GenerateText(obj), "{\"b\":2,\"c\":3}");

  // Random adds and deletes, with duplicates: the index must agree with a scan.
  std::mt19937 rng(7);
  TjxJSONobject indexed(true);
  TjxJSONobject scanned(false);
  for (int step = 0; step < 3000; ++step) {
    const int op = static_cast<int>(rng() % 3);
    if (op < 2 || indexed.Count() == 0) {
      const std::u16string name = u"n" + std::u16string(1, char16_t(u'a' + rng() % 40));
      indexed.Add(name, step);
      scanned.Add(name, step);
    } else {
      const int32_t idx = static_cast<int32_t>(rng() % static_cast<uint32_t>(indexed.Count()));
      indexed.Delete(idx);
      scanned.Delete(idx);
    }
    for (char16_t c = u'a'; c < u'a' + 40; c += 7) {
      const std::u16string name = u"n" + std::u16string(1, c);
      ASSERT_EQ(indexed.IndexOfName(name), scanned.IndexOfName(name)) << step;
    }
  }
  EXPECT_NE(indexed.HashTable().counters().find("Balanced tree root node level is "), std::string::npos);
}

// Switching the index off and on between edits: lookups stay right either
// way, and the index made again after the switch holds every member.
TEST(JSONUnit, IndexSwitchedOffAndOn) {
  auto v = TjxJSON::ParseText("{\"a\":1,\"b\":2,\"a\":3}");
  auto* obj = static_cast<TjxJSONobject*>(v.get());
  EXPECT_TRUE(obj->UseHash());
  EXPECT_EQ(obj->IndexOfName(u"b"), 1);  // builds the index
  obj->SetUseHash(false);
  EXPECT_FALSE(obj->UseHash());
  obj->Delete(0);
  obj->Add(u"c", 4.0);
  EXPECT_EQ(obj->IndexOfName(u"a"), 1);
  EXPECT_EQ(obj->HashTable().IndexOf(u"a"), -1);  // not kept while switched off
  obj->SetUseHash(true);
  EXPECT_TRUE(obj->UseHash());
  EXPECT_EQ(obj->IndexOfName(u"b"), 0);
  EXPECT_EQ(obj->IndexOfName(u"a"), 1);
  EXPECT_EQ(obj->IndexOfName(u"c"), 2);
  obj->Add(u"d", true);
  EXPECT_EQ(obj->HashTable().IndexOf(u"d"), 3);
  EXPECT_EQ(std::get<double>(obj->Field(u"c")->Value()), 4);
}

TEST(JSONUnit, ListsAndTypedGetters) {
  TjxJSONlist list;
  EXPECT_EQ(list.Add(1.9), 0);
  EXPECT_EQ(list.Add(int32_t(-7)), 1);
  EXPECT_EQ(list.Add(true), 2);
  EXPECT_EQ(list.Add("caf\xC3\xA9"), 3);
  EXPECT_EQ(list.Add(std::unique_ptr<TjxJSONbase>()), -1);
  EXPECT_EQ(list.getInt(0), 1);  // truncates toward zero
  EXPECT_EQ(list.getInt(1), -7);
  EXPECT_TRUE(list.getBoolean(2));
  EXPECT_EQ(list.getWideString(3), u"caf\u00e9");
  EXPECT_EQ(list.getString(3), "caf\xC3\xA9");
  EXPECT_EQ(list.getInt(99), 0);
  EXPECT_EQ(list.getString(-1), "");
  EXPECT_THROW(list.getInt(3), EInvalidCast);
  EXPECT_THROW(list.getBoolean(0), EInvalidCast);
  EXPECT_EQ(TjxJSON::GenerateText(&list), "[1.9,-7,true,\"caf\xC3\xA9\"]");

  list.SetChild(0, TjxJSONnumber::Generate(5));
  list.SetChild(9, TjxJSONnumber::Generate(5));  // out of range: nothing
  list.Delete(1);
  EXPECT_EQ(TjxJSON::GenerateText(&list), "[5,true,\"caf\xC3\xA9\"]");

  std::string seen;
  list.ForEach(
      [](const std::string& name, TjxJSONbase* elem, void* data, bool& cont) {
        *static_cast<std::string*>(data) += name + "=" + elem->SelfTypeName() + ";";
        cont = name != "1";
      },
      &seen);
  EXPECT_EQ(seen, "0=jsNumber;1=jsBoolean;");
}

TEST(JSONUnit, ObjectSettersKeepIndex) {
  TjxJSONobject obj;
  obj.Add(u"x", int32_t(1));
  obj.Add(u"y", "two");
  obj.OldSetField(u"y", TjxJSONboolean::Generate(false));
  obj.SetFieldByIndex(0, TjxJSONnumber::Generate(10));
  obj.SetChild(1, TjxJSONobjectmethod::Generate(u"z", std::make_unique<TjxJSONnull>()));
  EXPECT_EQ(TjxJSON::GenerateText(&obj), "{\"x\":10,\"z\":null}");
  EXPECT_EQ(obj.IndexOfName(u"z"), 1);
  EXPECT_EQ(obj.IndexOfName(u"y"), -1);
  obj.Field(u"x")->SetValue(TjxVariant(2.5));
  EXPECT_EQ(obj.getDouble("x"), 2.5);
}

// Integers take a shorter path than other numbers; both must give the
// value the general reading gives, at the edge of the short path too.
TEST(JSONUnit, IntegerValuesMatchTheGeneralReading) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {{"999999999999999", 999999999999999.0}, {"-999999999999999", -999999999999999.0},
               {"9007199254740993", 9007199254740992.0}, {"007", 7.0}, {"+12", 12.0}, {"-0", -0.0}};
  for (const Case& c : cases) {
    auto v = TjxJSON::ParseText(c.text);
    ASSERT_NE(v, nullptr) << c.text;
    ASSERT_EQ(v->SelfType(), jsNumber) << c.text;
    const double d = static_cast<TjxJSONnumber*>(v.get())->AsDouble();
    EXPECT_EQ(d, c.value) << c.text;
    EXPECT_EQ(std::signbit(d), std::signbit(c.value)) << c.text;
  }
}

}  // namespace
}  // namespace gs
