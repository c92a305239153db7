/*
 * Checks header values on their way from raw text to typed objects and back: parameters, folding
 * and encoding, the header index, and the class chosen for a name. The usual pattern is to parse
 * or build a value, read it through its accessors and compare GetValue, the wire text, with exact
 * bytes. One longer test runs values with line breaks and NULs through a table of setters, saves a
 * whole message and parses it again. TRetained holds what Parse or new returns, so a test that
 * stops at a failed ASSERT still drops its references.
 */
#include "mime/MimeHeaders.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "mime/MailParser.h"
#include "mime/MimeHeaderValues.h"
#include "mime/MimeStructure.h"

namespace gs {
namespace {

// Wrapping the result at once lets a test write Parsed(line)->AttributeValue(...) in one go: the
// temporary holds the value until the full expression ends.
TRetained<THeaderValue> Parsed(const std::string& text) { return TRetained<THeaderValue>(THeaderValue::Parse(text, nullptr)); }

TEST(HeaderValueTest, Parameters) {
  auto ct = Parsed("text/plain; Charset=\"utf-8\"");
  ASSERT_EQ(ct->Attributes().size(), 1u);
  EXPECT_EQ(ct->AttributeValue("charset"), "utf-8");
  EXPECT_EQ(ct->AttributeValue("Charset"), "");  // names are looked up exactly

  // RFC 2231: encoded (name*, name*N*) and plain (name*N) pieces join in
  // section order into one parameter, the blanks at their edges kept.
  const struct {
    const char* Text;
    const char* Name;
    std::string Want;
  } extended[] = {
      {"a; filename*0*=utf-8''%C3%A9t%C3%A9; filename*1*=.txt;\r\n name*0=a; name*1=b", "filename",
       "\xC3\xA9t\xC3\xA9.txt"},
      {"a; filename*0*=utf-8''%C3%A9t%C3%A9; filename*1*=.txt;\r\n name*0=a; name*1=b", "name", "ab"},
      {"x; title*=iso-8859-1'en'caf%E9", "title", "caf\xC3\xA9"},
      {"x; title*0*=us-ascii'en'This%20is%20even%20more%20; title*1*=%2A%2A%2Afun%2A%2A%2A%20;"
       " title*2=\"isn't it!\"",
       "title", "This is even more ***fun*** isn't it!"},
      {"x; name*0=\"two \"; name*1=\" words\"", "name", "two  words"},
      {"x; name*1=b; name*0=a", "name", "ab"},
      // a character split between two pieces
      {"x; filename*0*=utf-8''%C3; filename*1*=%A9.txt", "filename", "\xC3\xA9.txt"},
      // the continued form wins over the plain fallback beside it
      {"x; filename=\"fallback.txt\"; filename*=utf-8''r%C3%A9al.txt", "filename", "r\xC3\xA9" "al.txt"},
      // an encoded word split between plain pieces
      {"x; name*0=\"=?utf-8?Q?caf\"; name*1=\"=C3=A9?=\"", "name", "caf\xC3\xA9"},
  };
  for (const auto& c : extended) {
    auto v = Parsed(c.Text);
    EXPECT_EQ(v->AttributeValue(c.Name), c.Want) << c.Text;
    // The star and section number must be gone from the stored names. A piece left beside the
    // joined parameter, such as filename*1*, would show up here even when the lookup above
    // succeeds.
    for (const auto& a : v->Attributes()) EXPECT_EQ(a->Name.find('*'), std::string::npos) << c.Text;
  }

  // Escapes and ";" inside quotes; a bare word is dropped; encoded words decode.
  auto q = Parsed("x; a=\"b\\\"c;d\"; bare; e==?utf-8?Q?caf=C3=A9?=");
  // Three pieces follow x, but bare has no equals sign, so two remain. In the last piece the first
  // equals sign ends the name e and the later ones belong to its value.
  ASSERT_EQ(q->Attributes().size(), 2u);
  EXPECT_EQ(q->AttributeValue("a"), "b\"c;d");
  EXPECT_EQ(q->AttributeValue("e"), "caf\xC3\xA9");
  EXPECT_EQ(q->PrimaryValue(), "x");
}

TEST(HeaderValueTest, AttributesComeBackThroughTheirOwnParser) {
  for (const std::string value : {"plain", "with \"quote\"", "caf\xC3\xA9", "two\r\nlines", "semi;colon"}) {
    THeaderAttribute attr("p", value);
    // AppendAttribute writes its own "; " first, so the line needs a primary value in front of it
    // for Parse to set apart from the parameter.
    std::string line = "x";
    attr.AppendAttribute(line);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << value;
    EXPECT_EQ(Parsed(line)->AttributeValue("p"), value) << line;
  }
  THeaderAttribute quoted("p", "a\"b");
  std::string line;
  quoted.AppendAttribute(line);
  // The quote is not escaped with a backslash but sent as an encoded word: its code is hex 22, so
  // a"b turns into a=22b.
  EXPECT_EQ(line, "; p=\"=?utf-8?Q?a=22b?=\"");
}

TEST(HeaderValueTest, UnfoldFormatUnformat) {
  // A break and the blanks after it shrink to one space, whether it is CR LF with a tab and two
  // spaces, a bare LF with no blank, or two breaks in a row.
  EXPECT_EQ(THeaderValue::Unfold("a\r\n\t  b"), "a b");
  EXPECT_EQ(THeaderValue::Unfold("a\nb"), "a b");
  EXPECT_EQ(THeaderValue::Unfold("a\r\n\r\n b"), "a b");

  THeaderValue v("", nullptr);
  // The literal is split before the e because a hex escape takes in as many hex digits as follow:
  // unsplit, 9F and e would form one escape.
  v.SetFormatted("Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(v.GetValue().rfind("=?utf-8?B?", 0), 0u);
  EXPECT_EQ(v.GetFormatted(), "Gr\xC3\xBC\xC3\x9F" "e");

  // Long text folds at blanks; a raw line break never reaches the wire.
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + (i < 29 ? " " : "");
  v.SetFormatted(words);
  EXPECT_NE(v.GetValue().find("\r\n "), std::string::npos);
  EXPECT_EQ(v.GetFormatted(), words);
  v.SetFormatted("evil\r\nBcc: x@y");
  // Unlike the long text above, this value may hold no break at all, not even a fold: its CR LF
  // travels inside the encoding and comes back on reading.
  EXPECT_EQ(v.GetValue().find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(v.GetFormatted(), "evil\r\nBcc: x@y");
}

TEST(MimeHeadersTest, IndexAndFilters) {
  TRetained<TMimeHeaders> h(new TMimeHeaders());
  // Names are passed with their colon, and the spelling given here is the one written out later:
  // the last Received entry, added in lower case and without a blank, comes out as received:three.
  h->AddValue("Received: ", new THeaderValue("one", nullptr));
  h->AddValue("To: ", THeaderItem::CreateHeaderValue("To: ", "a@b.c", nullptr));
  h->AddValue("Received: ", new THeaderValue("two", nullptr));
  h->AddValue("Cc: ", THeaderItem::CreateHeaderValue("Cc: ", "d@e.f", nullptr));
  h->AddValue("received:", new THeaderValue("three", nullptr));
  h->AddValue("Subject: ", new THeaderValue("s", nullptr));

  // Lookup ignores case and outer blanks but needs the colon, so the three spellings share one
  // entry while a name without its colon finds nothing.
  ASSERT_NE(h->Get("RECEIVED:"), nullptr);
  EXPECT_EQ(h->Get("  received:  ")->Count(), 3);
  EXPECT_EQ(h->Get("Received"), nullptr);

  // The filter takes names without colons, separated by blanks and in either case. With false it
  // gives the named headers, with true the others.
  EXPECT_EQ(h->GetFilteredHeaders("To Cc", false), "To: a@b.c\r\nCc: d@e.f\r\n");
  EXPECT_EQ(h->GetFilteredHeaders(" to  CC ", true),
            "Received: one\r\nReceived: two\r\nreceived:three\r\nSubject: s\r\n");
  const std::string all = h->GetAllHeaders();
  EXPECT_EQ(all.substr(all.size() - 12), "Subject: s\r\n");
  EXPECT_EQ(all.find("\r\n\r\n"), std::string::npos);

  THeaderItem* subject = h->Get("subject:")->GetFirst();
  // DeleteObject takes the item out of the index without freeing it. The reference passes to the
  // caller, who can go on reading the item and has to release it.
  h->DeleteObject(subject);
  EXPECT_EQ(h->Get("Subject: "), nullptr);
  EXPECT_EQ(subject->Line(), "Subject: s\r\n");  // still the caller's
  TRetainableObject::Release(subject);

  h->Delete("Received: ", true);
  EXPECT_EQ(h->Get("received:"), nullptr);
  EXPECT_EQ(h->GetAllHeaders(), "To: a@b.c\r\nCc: d@e.f\r\n");
}

// CreateHeaderValue picks the class by name, ignoring case and the blank after the colon. The
// colon itself matters: "To" without it gets a plain THeaderValue, and so do the empty name and
// "Subject: ".
TEST(MimeHeadersTest, ValueClassFollowsTheName) {
  const struct {
    const char* name;
    const std::type_info& type;
  } cases[] = {
      {"To: ", typeid(TRecipientHeader)},       {"SMS:", typeid(TRecipientHeader)},
      {"reply-to: ", typeid(TRecipientHeader)}, {"Content-Type: ", typeid(TContentTypeHeader)},
      {"Content-Disposition: ", typeid(TContentDispositionHeader)},
      {"DATE: ", typeid(TDateHeader)},          {"X-Priority: ", typeid(TPriorityHeader)},
      {"Content-Transfer-Encoding: ", typeid(TContentTransferEncodingHeader)},
      {"To", typeid(THeaderValue)},             {"", typeid(THeaderValue)},
      {"Subject: ", typeid(THeaderValue)},
  };
  for (const auto& c : cases) {
    TRetained<THeaderValue> v(THeaderItem::CreateHeaderValue(c.name, "x", nullptr));
    const THeaderValue& value = *v;
    // typeid on a reference to a polymorphic object gives the dynamic type, so this compares the
    // class really created, not the declared THeaderValue.
    EXPECT_EQ(typeid(value), c.type) << c.name;
  }
}

TEST(TypedHeaderTest, ContentType) {
  TRetained<TContentTypeHeader> html(TContentTypeHeader::Parse("Text/HTML; Charset=UTF-8", nullptr));
  EXPECT_EQ(html->MimeType(), "text/html");
  EXPECT_EQ(html->Charset(), "UTF-8");
  EXPECT_TRUE(html->IsTextHtmlPart());
  TRetained<TContentTypeHeader> commented(TContentTypeHeader::Parse("text/plain (plain text)", nullptr));
  EXPECT_EQ(commented->MimeType(), "text/plain");
  EXPECT_TRUE(commented->IsTextPlainPart());

  TRetained<TContentTypeHeader> mixed(new TContentTypeHeader("multipart/mixed", "", "", ""));
  // No boundary was given, so the multipart gets a generated one. regex_match has to cover the
  // entire value, which also rules out empty charset or name parameters.
  EXPECT_TRUE(std::regex_match(mixed->GetValue(), std::regex("multipart/mixed; boundary=\"[0-9a-f]{32}\"")));
  EXPECT_TRUE(mixed->IsMultiPart());
  TRetained<TContentTypeHeader> plain(new TContentTypeHeader("text/plain", "utf-8", "", ""));
  EXPECT_EQ(plain->GetValue(), "text/plain; charset=\"utf-8\"");

  // Setters rebuild on the next read; other parameters stay after ours.
  TRetained<TContentTypeHeader> edited(TContentTypeHeader::Parse("text/plain; format=flowed; charset=us-ascii", nullptr));
  edited->SetCharset("utf-8");
  edited->SetName("a.txt");
  EXPECT_TRUE(edited->Modified());
  EXPECT_EQ(edited->GetValue(), "text/plain; format=\"flowed\"; charset=\"utf-8\"; name=\"a.txt\"");
  // An empty string removes the parameter instead of writing a charset with an empty value.
  edited->SetCharset("");
  EXPECT_EQ(edited->GetValue(), "text/plain; format=\"flowed\"; name=\"a.txt\"");

  TRetained<TContentTypeHeader> smime(
      TContentTypeHeader::Parse("application/x-pkcs7-mime; smime-type=signed-data", nullptr));
  EXPECT_TRUE(smime->SMIMESigned());
  EXPECT_FALSE(smime->SMIMEEncrypted());
}

TEST(TypedHeaderTest, EncodingPriorityDisposition) {
  const struct {
    const char* text;
    TMIMEEncoding want;
  } encodings[] = {{" BASE64 ", meBase64}, {"quoted-printable", meQuoted}, {"8bit", me8bit},
                   {"binary", me7bit},     {"x-uuencode", me7bit},       {"", me7bit}};
  for (const auto& c : encodings) {
    TRetained<TContentTransferEncodingHeader> h(TContentTransferEncodingHeader::Parse(c.text, nullptr));
    EXPECT_EQ(h->Encoding(), c.want) << c.text;
  }
  // Writing differs from reading: a header built with meUuencode names 8bit, while parsing
  // x-uuencode gives me7bit.
  EXPECT_EQ(TRetained<TContentTransferEncodingHeader>(new TContentTransferEncodingHeader(meUuencode))->GetValue(), "8bit");

  TRetained<TPriorityHeader> p(TPriorityHeader::Parse("1 (Highest)", nullptr));
  EXPECT_EQ(p->Priority(), 1);
  p->SetPriority(5);
  EXPECT_EQ(p->GetValue(), "5");
  EXPECT_EQ(TRetained<TPriorityHeader>(TPriorityHeader::Parse("high", nullptr))->Priority(), 0);

  TRetained<TContentDispositionHeader> d(TContentDispositionHeader::Parse("Attachment; filename=\"r.pdf\"", nullptr));
  EXPECT_EQ(d->Type_(), "attachment");
  EXPECT_EQ(d->FileName(), "r.pdf");
  d->SetType("inline");
  EXPECT_EQ(d->GetValue(), "inline; filename=\"r.pdf\"");
}

TEST(TypedHeaderTest, Date) {
  TRetained<TDateHeader> d(TDateHeader::Parse("Tue, 1 Jul 2014 10:00:00 +0200", nullptr));
  EXPECT_EQ(d->TZ(), 120);
  const double day = 41821;  // 2014-07-01
  // Dates are counted in days with the time as the fraction, offsets in minutes. 10:00 at +0200 is
  // 08:00 UTC, so DateUTC is 41821 + 8/24 and GetDate 41821 + 10/24. The tolerance of 1e-6 day is
  // below a tenth of a second.
  EXPECT_NEAR(d->DateUTC(), day + 8.0 / 24, 1e-6);
  EXPECT_NEAR(d->GetDate(), day + 10.0 / 24, 1e-6);
  // Setting the UTC date drops the old offset although the instant stays the same, and the text is
  // rebuilt with +0000 and a two-digit day.
  d->SetDateUTC(d->DateUTC());
  EXPECT_EQ(d->TZ(), 0);
  EXPECT_EQ(d->GetValue(), "Tue, 01 Jul 2014 08:00:00 +0000");

  TRetained<TDateHeader> india(new TDateHeader(day + 0.5, -330));
  EXPECT_EQ(india->GetValue().substr(india->GetValue().size() - 5), "-0530");
  TRetained<TDateHeader> bad(TDateHeader::Parse("not a date", nullptr));
  EXPECT_EQ(bad->DateUTC(), 0);
  EXPECT_EQ(bad->TZ(), 0);
}

TEST(TypedHeaderTest, RecipientLists) {
  const std::string text = "\"Doe, John\" <john@example.org>,\r\n\tjane@example.org";
  TRetained<TRecipientHeader> list(TRecipientHeader::Parse(text, nullptr));
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->Item(0)->Name(), "Doe, John");
  EXPECT_EQ(list->Item(0)->Email(), "john@example.org");
  // This delimiter ends at the CR. The LF and tab after it are not lost, as GetValue below gives
  // the text back byte for byte.
  EXPECT_EQ(list->Item(0)->Delimiter(), ",\r");
  EXPECT_EQ(list->Item(1)->Email(), "jane@example.org");
  EXPECT_EQ(list->Item(1)->Alias(), "jane");
  EXPECT_EQ(list->Item(1)->Domain(), "example.org");
  EXPECT_EQ(list->GetValue(), text);

  TRetained<TRecipientHeader> comment(TRecipientHeader::Parse("a@b.c (Some One)", nullptr));
  EXPECT_EQ(comment->Item(0)->Email(), "a@b.c");
  EXPECT_EQ(comment->Item(0)->Name(), "Some One");

  // On a recipient list SetValue adds instead of replacing: one item before, two parsed here,
  // three afterwards.
  comment->SetValue("x@y.z, w@y.z");
  EXPECT_EQ(comment->Count(), 3);
  comment->Item(0)->SetName("Caf\xC3\xA9 \"Bar\"");
  EXPECT_EQ(comment->Item(0)->Value(true), "\"=?utf-8?B?Q2Fmw6kgIkJhciI=?=\" <a@b.c>");

  TRetained<TRecipientHeader> built(new TRecipientHeader(nullptr));
  for (int i = 0; i < 6; ++i) built->AddPair("Name " + std::to_string(i), "user" + std::to_string(i) + "@example.org");
  // The running length reaches 78 after three items: the fourth ends its line.
  EXPECT_EQ(built->Item(3)->Delimiter(), ",\r\n ");
  EXPECT_EQ(built->Item(2)->Delimiter(), ", ");
  TRetained<TRecipientHeader> again(TRecipientHeader::Parse(built->GetValue(), nullptr));
  ASSERT_EQ(again->Count(), 6);
  EXPECT_EQ(again->Item(5)->Name(), "Name 5");

  TRetained<TRecipientHeader> empty(new TRecipientHeader(nullptr));
  // The argument decides what an empty list does: false throws, true adds a blank item and returns
  // it.
  EXPECT_THROW(empty->First(false), Exception);
  EXPECT_EQ(empty->First(true)->Email(), "");
}

// No setter can add a header line: CR, LF and NUL in a value set from
// outside (a TNEF property, a caller's text) are encoded where the value has
// an encoded form and cut off where it has none.
TEST(TypedHeaderTest, NoSetterAddsAHeaderLine) {
  using TSetter = std::function<void(TMailStructure& root, TMailStructure& part, const std::string& v)>;
  // Each row is one way to put outside text into a message. The lambdas receive both root and part
  // and use the one they need; a new setter is covered by adding a row.
  const struct {
    const char* Name;
    TSetter Set;
  } setters[] = {
      {"Subject formatted", [](auto& r, auto&, auto& v) { r.Subject(true)->SetFormatted(v); }},
      {"Subject wire text", [](auto& r, auto&, auto& v) { r.Subject(true)->SetValue(v); }},
      {"created header", [](auto& r, auto&, auto& v) { r.AddCreateHeader("X-Note: ", v); }},
      {"MIME type", [](auto&, auto& p, auto& v) { p.ContentType(true)->SetMimeType(v); }},
      {"boundary", [](auto& r, auto&, auto& v) { r.ContentType(true)->SetBoundary(v); }},
      {"charset", [](auto&, auto& p, auto& v) { p.ContentType(true)->SetCharset(v); }},
      {"type name", [](auto&, auto& p, auto& v) { p.ContentType(true)->SetName(v); }},
      {"disposition type", [](auto&, auto& p, auto& v) { p.ContentDisposition(true)->SetType(v); }},
      {"file name", [](auto&, auto& p, auto& v) { p.ContentDisposition(true)->SetFileName(v); }},
      {"parameter name", [](auto&, auto& p, auto& v) { p.ContentType(true)->SetAttribute(v, "1"); }},
      {"parameter value", [](auto&, auto& p, auto& v) { p.ContentType(true)->SetAttribute("x-p", v); }},
      {"new content type", [](auto&, auto& p, auto& v) { p.ReplaceHeader("Content-Type: ", new TContentTypeHeader(v, v, "", v)); }},
      {"new disposition", [](auto&, auto& p, auto& v) { p.ReplaceHeader("Content-Disposition: ", new TContentDispositionHeader(v, v)); }},
      {"sender name", [](auto& r, auto&, auto& v) { r.From(true)->First(true)->SetName(v); }},
      {"sender address", [](auto& r, auto&, auto& v) { r.From(true)->First(true)->SetEmail(v); }},
      {"pair name", [](auto& r, auto&, auto& v) { r.To_(true)->AddPair(v, "c@x.test"); }},
      {"pair address", [](auto& r, auto&, auto& v) { r.To_(true)->AddPair("C", v); }},
      {"list wire text", [](auto& r, auto&, auto& v) { r.Cc(true)->SetValue(v); }},
      {"list added text", [](auto& r, auto&, auto& v) { r.Cc(true)->AddValue(v); }},
  };
  // These cover CR LF, a lone LF, a lone CR, a NUL, and an empty line that would end the header
  // block. The first also closes an address bracket. The NUL value passes its length, 18, since a
  // plain C string would end after the a.
  const std::string evil[] = {"a@b>\r\nBcc: evil@x.test", "a\nBcc: evil@x.test", "a\rBcc: evil@x.test",
                              std::string("a\0Bcc: evil@x.test", 18), "a\r\n\r\nBcc: evil@x.test\r\n"};
  for (const auto& setter : setters) {
    for (const std::string& value : evil) {
      // A fresh message for each pair of setter and value keeps one setter's result from hiding
      // another's. The headers filled in next let setters also act on values that already exist.
      TRetained<TMailStructure> root(new TMailStructure(new TContentTypeHeader("multipart/mixed", "", "bnd", ""), false));
      root->Subject(true)->SetFormatted("s");
      root->From(true)->First(true)->SetEmail("a@x.test");
      root->Cc(true)->AddPair("B", "b@x.test");
      TMailStructure* part =
          root->AddAttachmentPart("application/octet-stream", new TStringStream("body"), "f.bin", true, "attachment");
      setter.Set(*root, *part, value);
      // Counted after the setter has run, because some rows rightly add a header, such as X-Note.
      // The copy read back must have neither more nor fewer.
      const size_t rootHeaders = root->HeadersList().size(), partHeaders = part->HeadersList().size();
      std::string saved;
      root->SaveToString(saved, false);

      // Every line break written is CR LF, and none starts a line of the
      // value's making; no NUL is written.
      const std::string where = std::string(setter.Name) + " / " + std::to_string(&value - evil);
      EXPECT_EQ(saved.find('\0'), std::string::npos) << where;
      for (size_t i = 0; i < saved.size(); ++i) {
        // At the last character, saved[i + 1] is the terminating NUL that std::string guarantees,
        // so a CR at the very end fails the check without reading out of bounds.
        if (saved[i] == '\r') {
          EXPECT_EQ(saved[i + 1], '\n') << where;
        } else if (saved[i] == '\n') {
          EXPECT_TRUE(i > 0 && saved[i - 1] == '\r') << where;
          EXPECT_NE(saved.compare(i + 1, 4, "Bcc:"), 0) << where;
        }
      }
      // Read back, the message has the headers and the part it had.
      TRetained<TMailParser> again(TMailParser::Parse(new TStreamReader(new TStringStream(saved), true), true, false));
      EXPECT_EQ(again->HeadersList().size(), rootHeaders) << where;
      EXPECT_EQ(again->Bcc(false), nullptr) << where;
      EXPECT_EQ(again->PartCount(), 1) << where;
      // EXPECT does not stop the loop; skipping here avoids asking for a missing part and lets the
      // remaining pairs run.
      if (again->PartCount() != 1) continue;
      EXPECT_EQ(again->Part(0)->HeadersList().size(), partHeaders) << where;
      EXPECT_EQ(again->Part(0)->Bcc(false), nullptr) << where;
      EXPECT_EQ(again->Part(0)->BodyText(false), "body") << where;
    }
  }
}

TEST(HeaderToolsTest, Generators) {
  const std::string a = THeaderTools::GenerateBoundary(), b = THeaderTools::GenerateBoundary();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(THeaderTools::GenerateMessageId("example.org"),
                               std::regex("<[0-9a-f]{32}@example\\.org>")));
  EXPECT_EQ(THeaderTools::CanonicalizeHeader(" \tContent-Type: "), "content-type:");
}

}  // namespace
}  // namespace gs
