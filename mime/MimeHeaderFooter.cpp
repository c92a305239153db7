// Administrator texts put before, after and at the reply position of a
// relayed message's bodies.
#include <memory>

#include "Components/Lib/StreamTools.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/iconvunit.h"
#include "mime/MimeStructure.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

constexpr const char* kCRLF = "\r\n";
constexpr const char* kUtf8 = "utf-8";
constexpr const char* kFromUtf8 = "utf-8//IGNORE";
constexpr const char* kIgnoreSuffix = "//IGNORE";
constexpr const char* kBodyTag = "<body";
constexpr const char* kHtmlOpen = "<html><body>";
constexpr const char* kHtmlClose = "</body></html>";
constexpr const char* kAttachedMessage = "message/rfc822";
constexpr const char* kMixed = "multipart/mixed";
constexpr const char* kRelated = "multipart/related";
constexpr const char* kAlternative = "multipart/alternative";
constexpr const char* kContentPrefix = "content-";

// A null stream reads as an empty string, so callers may pass on texts that are absent.
std::string ReadText(TStream* stream) { return stream ? TStreamTools::StreamToString(*stream) : std::string(); }

// Strips every byte from 0 to 32 at both ends, line breaks included. The cast matters where char
// is signed: UTF-8 bytes of 128 and up would otherwise compare as negative and be cut off too.
std::string TrimCtl(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) <= 32) ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

// A fragment beside a whole document becomes a document too.
void MatchDocumentForm(const std::string& body, std::string& text) {
  // An empty text must stay empty; wrapping it would add an empty HTML document to the mail.
  if (text.empty()) return;
  const bool bodyHasTag = body.find(kBodyTag) != std::string::npos;
  const bool textHasTag = text.find(kBodyTag) != std::string::npos;
  if (bodyHasTag && !textHasTag) text = kHtmlOpen + text + kHtmlClose;
}

// The reverse case of MatchDocumentForm: the text is a whole document and the body only a
// fragment.
bool WrapBodyToo(const std::string& body, const std::string& text) {
  return !text.empty() && body.find(kBodyTag) == std::string::npos && text.find(kBodyTag) != std::string::npos;
}

bool ParentTypeIs(TMailStructure* part, const char* type) {
  auto* parent = dynamic_cast<TMailStructure*>(part->Parent());
  TContentTypeHeader* ct = parent ? parent->ContentType(false) : nullptr;
  return ct && ct->MimeType() == type;
}

// Adds no part when both streams are null. The plain form goes first because multipart/alternative
// lists its parts from the simplest to the preferred one.
void AddAlternative(TMailStructure& root, TStream* text, TStream* html, bool freeStreams) {
  if (!text && !html) return;
  TMailStructure* alt = root.AddMultiPart(kAlternative);
  if (text) alt->AddBodyPart("text/plain", text, me8bit, kUtf8, meQuoted, freeStreams);
  if (html) alt->AddBodyPart("text/html", html, me8bit, kUtf8, meQuoted, freeStreams);
}

}  // namespace

// Rebuilds the whole body as one string: bring the texts into the part's charset, match their HTML
// form, insert the top text, then put header and footer around the result.
void TMailStructure::AddPartHeaderFooter(TStream* AHeader, TStream* AFooter, TStream* ATopText, bool IsHtml) {
  if (!AHeader && !AFooter && !ATopText) return;
  std::string body;
  if (MimeStream()) MimeStream()->SaveToString(body);
  std::string header = ReadText(AHeader), footer = ReadText(AFooter), top = ReadText(ATopText);
  // The texts come as UTF-8 but are pasted among bytes in the part's own charset. For "iso-8859-1"
  // the target is "iso-8859-1//IGNORE", which lets iconv drop characters that charset cannot hold.
  if (TContentTypeHeader* ct = ContentType(false); ct && ct->Charset() != kUtf8) {
    const std::string to = ct->Charset() + kIgnoreSuffix;
    header = IconvConvert(kFromUtf8, to, header);
    footer = IconvConvert(kFromUtf8, to, footer);
    top = IconvConvert(kFromUtf8, to, top);
  }
  if (IsHtml) {
    // The order counts, since the first pass may change body: once a header document has caused
    // the body to be wrapped, a footer fragment sees a body tag and is wrapped as well.
    for (std::string* text : {&header, &footer}) {
      if (WrapBodyToo(body, *text)) body = kHtmlOpen + body + kHtmlClose;
      else MatchDocumentForm(body, *text);
    }
  }
  if (!top.empty()) {
    // With a reply position found, the top text goes between the new reply and the quoted mail;
    // otherwise it follows the body.
    std::string reply, quoted;
    if (SplitTopReply(body, reply, quoted)) body = reply + kCRLF + top + kCRLF + quoted;
    else body = body + kCRLF + top + kCRLF;
  }
  // The outer trim removes the line break left by an empty header or footer. With no header, body
  // " Hi " and footer "Bye", the joined text is CRLF Hi CRLF Bye, and the result is Hi CRLF Bye
  // CRLF.
  body = TrimCtl(header + kCRLF + TrimCtl(body) + kCRLF + footer) + kCRLF;
  ReplaceStream(new TStringStream(body), me8bit, true);
}

// Returns either Mail itself, changed in place, or a new root that contains it, so callers must go
// on with the returned pointer.
TMailStructure* TMailStructure::AddHeaderFooter(TMailStructure* Mail, TStream* ATextHeader, TStream* AHtmlHeader,
                                                TStream* ATextFooter, TStream* AHtmlFooter, TStream* ATextToptext,
                                                TStream* AHtmlTopText, bool AFreeStream) {
  if (Mail->GetHeader("Content-Disposition: "))
    return InsertHeaderFooter(Mail, ATextHeader, AHtmlHeader, ATextFooter, AHtmlFooter, ATextToptext, AHtmlTopText,
                              AFreeStream);
  // Taken over only after the branch above, which passes the ownership flag on. From here the
  // streams are freed on every way out, so with AFreeStream the non-null pointers must all differ.
  std::unique_ptr<TStream> owned[6];
  if (AFreeStream) {
    TStream* all[6] = {ATextHeader, AHtmlHeader, ATextFooter, AHtmlFooter, ATextToptext, AHtmlTopText};
    for (int i = 0; i < 6; ++i) owned[i].reset(all[i]);
  }
  TMimeFindAttributes attrib;
  attrib.SkipMimeType = kAttachedMessage;
  // A part without a content type is plain text by the MIME default, so it may match the plain
  // search but not the HTML one below.
  attrib.MatchNoContentType = true;
  attrib.MatchMimeType = "text/plain";
  TMailStructure* plain = Mail->FindPart(attrib);
  attrib.MatchNoContentType = false;
  attrib.MatchMimeType = "text/html";
  TMailStructure* html = Mail->FindPart(attrib);
  // Parts at the same level are both edited. Otherwise the shallower one wins, except for HTML one
  // level down in a mixed or related parent: plain at 1 and HTML at 2 keeps both, plain at 1 and
  // HTML at 3 keeps only plain.
  if (plain && html && plain->Level() != html->Level()) {
    if (plain->Level() < html->Level()) {
      const bool nestedBeside = ((plain->Level() == 1 && html->Level() == 2) ||
                                 (plain->Level() == 2 && html->Level() == 3)) &&
                                (ParentTypeIs(html, kMixed) || ParentTypeIs(html, kRelated));
      if (!nestedBeside) html = nullptr;
    } else {
      plain = nullptr;
    }
  }
  if (plain) plain->AddPartHeaderFooter(ATextHeader, ATextFooter, ATextToptext, false);
  if (html) html->AddPartHeaderFooter(AHtmlHeader, AHtmlFooter, AHtmlTopText, true);
  return Mail;
}

// Leaves the message's body alone and makes it one part of a new multipart/mixed root, between the
// header part and the top text and footer parts.
TMailStructure* TMailStructure::InsertHeaderFooter(TMailStructure* Mail, TStream* ATextHeader, TStream* AHtmlHeader,
                                                   TStream* ATextFooter, TStream* AHtmlFooter, TStream* ATextToptext,
                                                   TStream* AHtmlTopText, bool AFreeStream) {
  TRetained<TMailStructure> root(new TMailStructure(nullptr, nullptr, false));
  AddAlternative(*root, ATextHeader, AHtmlHeader, AFreeStream);
  root->TMimePart::AddPart(Mail);
  AddAlternative(*root, ATextToptext, AHtmlTopText, AFreeStream);
  AddAlternative(*root, ATextFooter, AHtmlFooter, AFreeStream);
  // Collected first because DeleteHeader changes the list being walked. Headers with "content-" in
  // their name describe the old body and stay with it; the rest, such as the subject, move to the
  // root.
  std::vector<THeaderItem*> envelope;
  for (const auto& item : Mail->HeadersList())
    if (LowerCaseAscii(item->Name).find(kContentPrefix) == std::string::npos) envelope.push_back(item.get());
  for (THeaderItem* item : envelope) {
    root->AddHeader(item);
    Mail->DeleteHeader(item);
  }
  // The empty boundary argument makes the constructor generate one.
  root->AddHeaderValue("Content-Type: ", new TContentTypeHeader(kMixed, "", "", ""));
  return root.release();
}

}  // namespace gs
