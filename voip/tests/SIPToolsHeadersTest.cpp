// The SIP header toolkit on message text: lookups, edits, parameters,
// addresses and the identifiers the server makes.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "voip/SIPTools.h"
#include "voip/SIPUnit.h"

namespace gs {
namespace {

// Header names in mixed case, a compact From, a Via with two values, a
// quoted display name holding a comma, and a Via written with a blank
// before its colon.
const std::string kInvite =
    "INVITE sip:bob@example.com;user=phone SIP/2.0\r\n"
    "via: SIP/2.0/UDP a.example.com;branch=z9hG4bKa1\r\n"
    "VIA: SIP/2.0/UDP b.example.com;branch=z9hG4bKb2, SIP/2.0/UDP c.example.com;branch=z9hG4bKc3\r\n"
    "Via : SIP/2.0/UDP blank.example.com\r\n"
    "f: \"Smith, Al\" <sip:al@example.com:5070;transport=tcp>;tag=77\r\n"
    "To: <sip:bob@example.com>\r\n"
    "Contact: \"Doe, J\" <sip:j@h1>, <sip:k@h2>\r\n"
    "Call-ID: abc@h1\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 4\r\n"
    "\r\n"
    "v=0\r\n";

// Run is a function, so the toolkit call happens in the loop that checks it, while Expected is
// worked out when the table is built. What is printed on failure and is the only thing that tells
// which row went wrong.
struct TCase {
  const char* What;
  std::function<std::string()> Run;
  std::string Expected;
};

// The edit works on a copy, because the sample messages are shared by many rows. Expected values
// go through here as well, but with plain erase and insert calls, so that the toolkit is not
// measured against itself.
std::string Edited(const std::function<void(std::string&)>& edit, const std::string& message = kInvite) {
  std::string copy = message;
  edit(copy);
  return copy;
}

// The leading sign is the return value of GetHeaderValues and the brackets mark where each value
// ends. Two values read "+[a][b]" and an absent header reads "-"; a header found without values
// would read "+", so the two outcomes can't be mixed up.
std::string Values(const std::string& message, const std::string& name) {
  std::vector<std::string> values;
  const bool found = GetHeaderValues(message, name, values);
  std::string joined = found ? "+" : "-";
  for (const std::string& v : values) joined += "[" + v + "]";
  return joined;
}

TEST(SIPToolsHeadersTest, ReadsAndEdits) {
  // Has neither an empty line nor a line end after its last header. The lambdas that use it
  // capture it by reference, which holds because they run before this function returns.
  const std::string noHeaders = "OPTIONS sip:a@b SIP/2.0\r\nX: 1";
  const TCase cases[] = {
      {"any letter case; a blank before the colon is not the header", [] { return GetHeader(kInvite, "Via: ", false); },
       "SIP/2.0/UDP a.example.com;branch=z9hG4bKa1\r\n"
       "SIP/2.0/UDP b.example.com;branch=z9hG4bKb2, SIP/2.0/UDP c.example.com;branch=z9hG4bKc3\r\n"},
      {"first line", [] { return GetHeader(kInvite, "Via: "); }, "SIP/2.0/UDP a.example.com;branch=z9hG4bKa1"},
      {"compact form through the long name", [] { return GetHeader(kInvite, "From: "); },
       "\"Smith, Al\" <sip:al@example.com:5070;transport=tcp>;tag=77"},
      {"First with Multi: the first value", [] { return GetHeader(kInvite, "Contact: ", true, true); },
       "\"Doe, J\" <sip:j@h1>"},
      {"a comma inside a quoted display name splits nothing", [] { return Values(kInvite, "Contact: "); },
       "+[\"Doe, J\" <sip:j@h1>][<sip:k@h2>]"},
      {"absent", [] { return Values(kInvite, "Route: "); }, "-"},
      {"a header on a last line without line end has no value", [&] { return GetHeader(noHeaders, "X: "); }, ""},
      {"remove the first value of a two-value line: the second goes to the end",
       [] {
         return Edited([](std::string& m) {
           // Without the two flags the whole line goes, and only the first one of that name.
           RemoveHeader(m, "Via: ");  // the a.example.com line
           // With both flags only the first value goes, here b.example.com. The rest of its line
           // is taken out and written back as a line of its own at the end of the headers.
           RemoveHeader(m, "Via: ", true, true);
         });
       },
       Edited([](std::string& m) {
         // Erases the "via:" and "VIA:" lines together. The search minds letter case and blanks,
         // so it stops at "Via : ", which the toolkit does not take for a Via and which has to
         // stay.
         m.erase(m.find("via: "), m.find("Via : ") - m.find("via: "));
         // The first CR LF of the pair ends the last header and the second is the empty line.
         // Adding 2 puts the new line between them, still inside the headers.
         m.insert(m.find("\r\n\r\n") + 2, "Via: SIP/2.0/UDP c.example.com;branch=z9hG4bKc3\r\n");
       })},
      {"remove and replace through the compact form",
       [] { return Edited([](std::string& m) { ReplaceHeader(m, "From: ", "<sip:x@y>;tag=1"); }); },
       Edited([](std::string& m) {
         // The old line is found by its compact name "f: ", though the call asked for "From: ".
         m.erase(m.find("f: "), m.find("To: ") - m.find("f: "));
         // The replacement does not take the old line's place: it goes directly below the start
         // line and carries the long name.
         m.insert(m.find("\r\n") + 2, "From: <sip:x@y>;tag=1\r\n");
       })},
      {"ReplaceHeader with First adds a missing header first",
       [] { return Edited([](std::string& m) { ReplaceHeader(m, "User-Agent: ", "gs"); }); },
       Edited([](std::string& m) { m.insert(m.find("\r\n") + 2, "User-Agent: gs\r\n"); })},
      {"ReplaceHeader without First puts the line last",
       [] { return Edited([](std::string& m) { ReplaceHeader(m, "Call-ID: ", "new", false); }); },
       Edited([](std::string& m) {
         // 17 is the length of "Call-ID: abc@h1" with its CR LF: 9 + 6 + 2.
         m.erase(m.find("Call-ID: "), 17);
         m.insert(m.find("\r\n\r\n") + 2, "Call-ID: new\r\n");
       })},
      {"AddHeader AtTop goes before the first line of the header",
       [] { return Edited([](std::string& m) { AddHeader(m, "Via: ", "SIP/2.0/UDP me", true); }); },
       Edited([](std::string& m) { m.insert(m.find("via: "), "Via: SIP/2.0/UDP me\r\n"); })},
      // The unended last line holds no value; appended to it, the new line
      // would be read as part of it.
      {"AddHeader on a message without an empty line goes before an unended last line",
       [&] { return Edited([](std::string& m) { AddHeader(m, "Y: ", " 2 "); }, noHeaders); },
       "OPTIONS sip:a@b SIP/2.0\r\nY: 2\r\nX: 1"},
      {"ReplaceHeaderAddress keeps display name and tag",
       [] { return Edited([](std::string& m) { ReplaceHeaderAddress(m, "From: ", "<sip:z@w>", true); }); },
       Edited([](std::string& m) {
         // The port and transport stand inside the old angle brackets and go with the address,
         // while the display name before them and the tag behind them survive.
         m.erase(m.find("f: "), m.find("To: ") - m.find("f: "));
         m.insert(m.find("\r\n\r\n") + 2, "From: \"Smith, Al\" <sip:z@w>;tag=77\r\n");
       })},
      {"RemoveBody", [] { return Edited([](std::string& m) { RemoveBody(m); }); },
       Edited([](std::string& m) {
         // Keeps the four characters of the empty line, since a message without it would have no
         // end to its headers.
         m.resize(m.find("\r\n\r\n") + 4);
         m.erase(m.find("Content-Type: "), m.find("Content-Length: ") - m.find("Content-Type: "));
         // 19 is "Content-Length: " with its 16 characters, the digit 4 and CR LF.
         m.erase(m.find("Content-Length: "), 19);
         // The length is not dropped but written anew as 0, and it moves up below the start line.
         m.insert(m.find("\r\n") + 2, "Content-Length: 0\r\n");
       })},
      {"SetStartLine", [&] { return Edited([](std::string& m) { SetStartLine(m, " SIP/2.0 200 OK "); }, noHeaders); },
       "SIP/2.0 200 OK\r\nX: 1"},
      {"tag does not match a longer name ending in tag; matches after a blank",
       [] { return GetHeaderParam("<sip:a@b>;xtag=1; tag=2", "tag"); }, "2"},
      {"quoted parameter value without quotes", [] { return GetHeaderParam("Digest realm=\"a \\\"b\\\"\", x=1", "REALM", ','); },
       "a \"b\""},
      {"parameter up to the separator, trimmed", [] { return GetHeaderParam("x;branch= z9 ;rport", "branch"); }, "z9"},
      {"RemoveParam to the next separator",
       [] {
         std::string uri = "sip:a@b;transport=tcp;user=phone";
         // Edits the string in place and takes one separator along with the parameter, so no
         // double semicolon is left before user=phone.
         RemoveParam(uri, "transport");
         return uri;
       },
       "sip:a@b;user=phone"},
      {"extract: brackets, scheme and port", [] { return ExtractSIPAddress("\"A\" <sips:a@b:5061;x=1>", true, false, true); },
       "a@b"},
      {"extract: port kept", [] { return ExtractSIPAddress("<sip:a@b:5061;x=1>", true, true, false); }, "a@b:5061;x=1"},
      {"extract: an upper-case scheme stays", [] { return ExtractSIPAddress("SIP:a@b", true, false, true); }, "SIP:a@b"},
      {"MakeSIPURI puts sip: before SIP:", [] { return MakeSIPURI("SIP:a@b", true); }, "<sip:SIP:a@b>"},
      {"GetURIAddress", [] { return GetURIAddress("sip:alice@192.0.2.10:5070;transport=tcp"); }, "alice@192.0.2.10"},
      {"start line words", [] { return GetCommand("  INVITE   sip:x   SIP/2.0\r\n") + "|" + GetRequestURI(kInvite); },
       "INVITE|sip:bob@example.com;user=phone"},
  };
  // EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
  for (const TCase& c : cases) EXPECT_EQ(c.Run(), c.Expected) << c.What;
  EXPECT_TRUE(IsResponseLine("SIP/2.0 200 OK\r\n"));
  EXPECT_FALSE(IsResponseLine(kInvite));
}

// Torture-style messages: a text body holding header lines, a response
// from a peer whose lines end in a bare LF, folded headers, and a Via line
// without a value above the compact form.
const std::string kMessageWithHeadersInBody =
    "MESSAGE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bKm1\r\n"
    "Call-ID: m1@a.example.com\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 54\r\n"
    "\r\n"
    "Route: <sip:evil.example.net;lr>\r\n"
    "Via: SIP/2.0/UDP x\r\n";
// The headers end at the bare "\n\n", but the body holds a CR LF CR LF of its own. Code that
// looked for that sequence alone would place the end of the headers inside the body and write
// header lines there. The body is 11 bytes long, as Content-Length says.
const std::string kBareLFResponse =
    "SIP/2.0 200 OK\n"
    "Via: SIP/2.0/UDP proxy.example.com;branch=z9hG4bKp1, SIP/2.0/UDP ua.example.com;branch=z9hG4bKu1\n"
    "Call-ID: lf@ua.example.com\n"
    "Content-Type: application/sdp\n"
    "Content-Length: 11\n"
    "\n"
    "v=0\r\n\r\ns=-\n";
// A line that starts with a blank or a tab continues the one above it. Both kinds occur here, and
// the Via is folded right after its comma, so its second value stands wholly on the continuation
// line.
const std::string kFolded =
    "REGISTER sip:example.org SIP/2.0\r\n"
    "Via: SIP/2.0/UDP h.example.org;branch=z9hG4bKf1,\r\n"
    "  SIP/2.0/UDP g.example.org;branch=z9hG4bKf2\r\n"
    "Subject: I know you're there,\r\n"
    "\tpick up the phone\r\n"
    "Call-ID: f1\r\n"
    "\r\n";
// The first Via has nothing after its colon, not even the blank that the searched name "Via: "
// ends with. The values are all on the compact line below it.
const std::string kEmptyVia =
    "SIP/2.0 180 Ringing\r\n"
    "Via:\r\n"
    "v: SIP/2.0/UDP proxy.example.com;branch=z9hG4bKp1, SIP/2.0/UDP ua.example.com;branch=z9hG4bKu1\r\n"
    "Call-ID: e1\r\n"
    "\r\n";

// The first empty line ends the headers, whichever line ending it uses. Lookups and edits must
// agree on that place, otherwise a removal could cut into the body or a new line could land in it.
TEST(SIPToolsHeadersTest, HeadersEndWhereTheReaderEndsThem) {
  const TCase cases[] = {
      {"a Route line in the body is no Route", [] { return Values(kMessageWithHeadersInBody, "Route: "); }, "-"},
      {"every Via line is one of the headers",
       [] { return GetHeader(kMessageWithHeadersInBody, "Via: ", false); },
       "SIP/2.0/UDP a.example.com;branch=z9hG4bKm1\r\n"},
      {"removing Route finds nothing and leaves the body",
       [] {
         // The return value is checked inside the edit and the text by the row itself: false has
         // to go together with an unchanged message.
         return Edited([](std::string& m) { EXPECT_FALSE(RemoveHeader(m, "Route: ", false)); },
                       kMessageWithHeadersInBody);
       },
       kMessageWithHeadersInBody},
      {"popping the only Via leaves the body's Via line",
       [] { return Edited([](std::string& m) { RemoveHeader(m, "Via: ", true, true); }, kMessageWithHeadersInBody); },
       Edited([](std::string& m) { m.erase(m.find("Via: "), m.find("Call-ID: ") - m.find("Via: ")); },
              kMessageWithHeadersInBody)},
      {"bare LF: the popped Via's second value stays in the headers",
       [] { return Edited([](std::string& m) { RemoveHeader(m, "Via: ", true, true); }, kBareLFResponse); },
       "SIP/2.0 200 OK\n"
       "Call-ID: lf@ua.example.com\n"
       "Content-Type: application/sdp\n"
       "Content-Length: 11\n"
       "Via: SIP/2.0/UDP ua.example.com;branch=z9hG4bKu1\r\n"
       "\n"
       "v=0\r\n\r\ns=-\n"},
      {"bare LF: RemoveBody keeps the empty line",
       [] { return Edited([](std::string& m) { RemoveBody(m); }, kBareLFResponse); },
       "SIP/2.0 200 OK\n"
       "Content-Length: 0\r\n"
       "Via: SIP/2.0/UDP proxy.example.com;branch=z9hG4bKp1, SIP/2.0/UDP ua.example.com;branch=z9hG4bKu1\n"
       "Call-ID: lf@ua.example.com\n"
       "\n"},
      {"a folded value reads unfolded", [] { return GetHeader(kFolded, "Subject: "); },
       "I know you're there, pick up the phone"},
      {"values split across the fold", [] { return Values(kFolded, "Via: "); },
       "+[SIP/2.0/UDP h.example.org;branch=z9hG4bKf1][SIP/2.0/UDP g.example.org;branch=z9hG4bKf2]"},
      {"a folded header goes with its continuation lines",
       [] {
         return Edited(
             [](std::string& m) {
               // The continuation line has to go too; left behind, the tabbed text would become
               // part of the header above it.
               RemoveHeader(m, "Subject: ");
               // Takes h.example.org out. The second value, until now on a continuation line, is
               // written back unfolded as a full Via line after Call-ID.
               RemoveHeader(m, "Via: ", true, true);
             },
             kFolded);
       },
       "REGISTER sip:example.org SIP/2.0\r\n"
       "Call-ID: f1\r\n"
       "Via: SIP/2.0/UDP g.example.org;branch=z9hG4bKf2\r\n"
       "\r\n"},
      {"a Via line without a value: the compact line is read",
       [] { return GetHeader(kEmptyVia, "Via: ", true, true); }, "SIP/2.0/UDP proxy.example.com;branch=z9hG4bKp1"},
      {"a Via line without a value: the compact line's first value is popped",
       [] { return Edited([](std::string& m) { RemoveHeader(m, "Via: ", true, true); }, kEmptyVia); },
       "SIP/2.0 180 Ringing\r\n"
       "Call-ID: e1\r\n"
       "Via: SIP/2.0/UDP ua.example.com;branch=z9hG4bKu1\r\n"
       "\r\n"},
  };
  // In the bare LF rows the expected text mixes line endings on purpose: lines the toolkit writes
  // end in CR LF, while untouched lines keep their LF.
  for (const TCase& c : cases) EXPECT_EQ(c.Run(), c.Expected) << c.What;
}

// SIP makes "Via:" and "v:" one header: lines of both forms are read in
// their order and edited as one header's. A double quote never runs past
// its own line, so that the values a removal writes back one a line read
// back the same.
const std::string kMixedForms =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "v: SIP/2.0/UDP c1.example.com;branch=z9hG4bKc1\r\n"
    "Via: SIP/2.0/UDP l1.example.com;branch=z9hG4bKl1\r\n"
    "v: SIP/2.0/UDP c2.example.com;branch=z9hG4bKc2\r\n"
    "Contact: \"Al <sip:al@example.com>\r\n"
    "m: <sip:b@example.com>, <sip:c@example.com>\r\n"
    "Call-ID: mixed\r\n"
    "\r\n";

// The sample alternates compact, long and compact Via lines, so code that read one form first and
// the other after it would return the values in the wrong order.
TEST(SIPToolsHeadersTest, LongAndCompactFormsAreOneHeader) {
  // Makes one full Via value from a short host name: via("c1") is "SIP/2.0/UDP
  // c1.example.com;branch=z9hG4bKc1", just as the sample has it.
  const auto via = [](const char* host) { return "SIP/2.0/UDP " + std::string(host) + ".example.com;branch=z9hG4bK" + host; };
  // Returns the mixed message after the given number of removals. Values then reads it again, so a
  // row checks both what was taken away and that the rest can still be parsed.
  const auto popped = [](const std::string& name, int times) {
    return Edited([&](std::string& m) {
      // Each removal has to report that it found something. The sample holds three Via values, so
      // three calls succeed and leave the header absent.
      for (int i = 0; i < times; ++i) EXPECT_TRUE(RemoveFirstHeaderValue(m, name));
    },
                  kMixedForms);
  };
  // The rows capture via and popped by reference and are run below while both still exist. In the
  // row that replaces the first line, 3 is the length of "v: "; the CR LF after the value is not
  // counted, so the old line end serves the new line.
  const TCase cases[] = {
      {"every line of both forms, in order", [] { return GetHeader(kMixedForms, "Via: ", false); },
       via("c1") + "\r\n" + via("l1") + "\r\n" + via("c2") + "\r\n"},
      {"the first line is the compact one", [] { return GetHeader(kMixedForms, "Via: "); }, via("c1")},
      {"popping goes through the values in order", [&] { return Values(popped("Via: ", 1), "Via: "); },
       "+[" + via("l1") + "][" + via("c2") + "]"},
      {"popping the last value leaves none", [&] { return Values(popped("Via: ", 3), "Via: "); }, "-"},
      {"an unpaired quote takes no comma of the next line", [] { return Values(kMixedForms, "Contact: "); },
       "+[\"Al <sip:al@example.com>][<sip:b@example.com>][<sip:c@example.com>]"},
      {"the values after a popped unpaired quote read back the same",
       [&] { return Values(popped("Contact: ", 1), "Contact: "); }, "+[<sip:b@example.com>][<sip:c@example.com>]"},
      {"a line added at the top goes before the compact first line",
       [] { return Edited([](std::string& m) { AddHeader(m, "Via: ", "SIP/2.0/UDP me", true); }, kMixedForms); },
       Edited([](std::string& m) { m.insert(m.find("v: "), "Via: SIP/2.0/UDP me\r\n"); }, kMixedForms)},
      {"replacing the first line replaces the compact first line",
       [] { return Edited([](std::string& m) { ReplaceHeader(m, "Via: ", "SIP/2.0/UDP me"); }, kMixedForms); },
       Edited([&](std::string& m) { m.replace(m.find("v: "), 3 + via("c1").size(), "Via: SIP/2.0/UDP me"); },
              kMixedForms)},
      {"removing every line takes both forms",
       [] { return Edited([](std::string& m) { EXPECT_TRUE(RemoveHeader(m, "Via: ", false)); }, kMixedForms); },
       Edited([](std::string& m) { m.erase(m.find("v: "), m.find("Contact: ") - m.find("v: ")); }, kMixedForms)},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.Run(), c.Expected) << c.What;
}

TEST(SIPToolsHeadersTest, RewriteRequestURI) {
  TSIPServer server;
  server.ParseData(kInvite, nullptr, nullptr);
  // A copy separate from server.Info.Data: the function edits the text it is given, and updates
  // the parsed fields only through the Info pointer.
  std::string message = kInvite;
  // Parameters of the old URI follow a new URI that has none.
  EXPECT_EQ(RewriteRequestURI(message, "carol@192.0.2.5:5080", true, &server.Info),
            "sip:carol@192.0.2.5:5080;user=phone");
  // The check runs on into "via: " to show that the version and the headers after the URI are
  // untouched.
  EXPECT_TRUE(message.starts_with("INVITE sip:carol@192.0.2.5:5080;user=phone SIP/2.0\r\nvia: "));
  // The address kept in Info has lost the port and the parameters that the request line still
  // carries.
  EXPECT_EQ(server.Info.URIAddress, "carol@192.0.2.5");
  // A new URI with parameters of its own keeps only those; sips: stays.
  EXPECT_EQ(RewriteRequestURI(message, "sips:d@e;lr", true), "sips:d@e;lr");
  EXPECT_TRUE(message.starts_with("INVITE sips:d@e;lr SIP/2.0\r\n"));
  // With false the old parameters are dropped even though the new URI has none: ";lr" from the
  // step before does not come back. A target without a scheme gets "sip:".
  EXPECT_EQ(RewriteRequestURI(message, "f@g", false), "sip:f@g");
}

TEST(SIPToolsHeadersTest, ContactTargetsAndStatus) {
  TSIPServer server;
  server.ParseData(kInvite, nullptr, nullptr);
  // Given no contact, the address comes from the From header, port included but without
  // transport=tcp.
  SetContactHeader(server.Info, "");
  // Reads all Contact lines, so a single line in the answer shows that both old values are gone.
  EXPECT_EQ(GetHeader(server.Info.Data, "Contact: ", false), "<sip:al@example.com:5070>\r\n");
  TSIPServer bare;
  bare.ParseData("BYE sip:a@b SIP/2.0\r\nFrom: <sip:x@y>\r\n\r\n", nullptr, nullptr);
  SetContactHeader(bare.Info, "<sip:z@w>");
  EXPECT_EQ(bare.Info.Data.find("Contact"), std::string::npos);  // only where there is one

  std::vector<TSIPCallTarget> targets(2);
  targets[0].Contact = "sip:a@b";
  targets[1].Contact = "sips:c@d";
  // A sip: contact is found by its bare address, while the sips: one is found with its scheme
  // written out. The result is the index in the list, or -1 when nothing matches, so it must be
  // tested before it is used as an index. The scheme's letter case counts: "SIPS:c@d" is not
  // found.
  EXPECT_EQ(FindCallTarget("a@b", targets), 0);
  EXPECT_EQ(FindCallTarget("sips:c@d", targets), 1);
  EXPECT_EQ(FindCallTarget("SIPS:c@d", targets), -1);

  // 399 and 700 lie just outside the range and 699 is the last code inside it. Provisional
  // answers, successes and redirects such as 302 are no final errors.
  for (int32_t code : {100, 180, 200, 302, 399, 700}) EXPECT_FALSE(IsFinalErrorStatus(code)) << code;
  for (int32_t code : {404, 503, 603, 699}) EXPECT_TRUE(IsFinalErrorStatus(code)) << code;
}

TEST(SIPToolsHeadersTest, Identifiers) {
  // Five groups of lower-case hex digits, 8-4-4-4-12. regex_match has to cover the whole text, so
  // extra characters at either end fail too.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  // A set drops duplicates, so its size equals the number of rounds only if no identifier came up
  // twice.
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = NewSIPCallID();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);

  // The header is written "via:" in this message, so the branch is found whatever the letter case,
  // and it is the topmost one that counts.
  EXPECT_EQ(GetBranch(kInvite), "z9hG4bKa1");
  // Vias joined on one line: the first value's branch, nothing of the next.
  EXPECT_EQ(GetBranch("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKp1, SIP/2.0/UDP 10.0.0.2;"
                      "branch=z9hG4bKc1\r\nCSeq: 1 INVITE\r\n\r\n"),
            "z9hG4bKp1");
  // Without a branch: the whole digest of the message from its second word,
  // so two transactions differing in one byte never share a branch.
  const std::string a = "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nCSeq: 1 OPTIONS\r\n\r\n";
  // Turns the sequence number 1 into 2 and leaves the length and every other byte alone, the
  // smallest change that makes another transaction.
  std::string b = a;
  b[b.find("1 OPTIONS")] = '2';
  // The z9hG4bK in front is the mark SIP sets for branches that are unique to a transaction; 32
  // hex digits of the digest follow it.
  EXPECT_TRUE(std::regex_match(GetBranch(a), std::regex("z9hG4bK[0-9a-f]{32}"))) << GetBranch(a);
  // Nothing random or time-dependent may enter the digest: a request sent again has to get the
  // same branch, or it would look like a new transaction.
  EXPECT_EQ(GetBranch(a), GetBranch(a));
  EXPECT_NE(GetBranch(a), GetBranch(b));
  // stoll throws when the text does not begin with a number, so this line checks the form as well
  // as the value.
  EXPECT_GT(std::stoll(FileDateText()), 0);
}

}  // namespace
}  // namespace gs
