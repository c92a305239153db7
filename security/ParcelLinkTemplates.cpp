/*
 * Turns a template and the values of a message's attachments into finished text, plain or HTML.
 * RenderParcelLinkText resolves the expiry markup first, then repeats the attachment section once
 * per line, then fills or removes the ZIP section, each step working on the string the step before
 * it left. The functions keep no state between calls. The ZIP link is fetched through the callback
 * in the input, so rendering can set off real work in the caller. The other functions parse the
 * default file names and supply the built-in template, which goes through the same rendering as a
 * template read from a file.
 */
#include "security/ParcelLinkTemplates.h"

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/XMLUnit.h"

namespace gs {

namespace {

constexpr const char* kFieldFile = "%file%";
constexpr const char* kFieldSize = "%size%";
constexpr const char* kFieldIndex = "%index%";
constexpr const char* kFieldCount = "%count%";
constexpr const char* kFieldURL = "%url%";
constexpr const char* kFieldExpire = "%expire%";
constexpr const char* kFieldExpireDate = "%expiredate%";

constexpr const char* kFirstSentence =
    "This email contains attachments that are delivered for download using Tarnvek ParcelLink technology.";
constexpr const char* kExpireSentenceStart = "The link(s) to the download(s) will expire on ";
// Both placeholders here are filled by the expiry pass of RenderParcelLinkText, not by LineFields,
// which does not know them.
constexpr const char* kExpireSentenceEnd =
    "%expiredate% (%expire% days) and you will no longer be able to download the attachment after expiration.";
constexpr const char* kInfoPage = "https://www.tarnvek.com/parcellink";
constexpr const char* kInfoSentence = "About download links instead of attachments: ";
constexpr const char* kInfoLinkText = "About download links instead of attachments";
constexpr const char* kZipLinePrefix = "Download All (ZIP): ";
constexpr const char* kLinePrefix = "Download Link %index%/%count%: ";
constexpr const char* kHTMLClass = "tarnvek_parcellink";

std::string Open(const std::string& tag) { return "<" + tag + ">"; }
std::string Close(const std::string& tag) { return "</" + tag + ">"; }

// Escaping is done on each value before it enters the template, so the template's own HTML is left
// as it is.
std::string Value(const std::string& text, bool html) { return html ? XMLEncodeText(text, xetXML, true) : text; }

std::string LineFields(const std::string& text, bool html, const std::string& name, int64_t size,
                       const std::string& index, size_t count, const std::string& url) {
  // Index and count go in unescaped because they are digits, or empty for the ZIP line. A link
  // that SafeLinkURL refuses becomes an empty string: the field vanishes while the rest of the
  // line stays.
  return ReplaceTemplateField(text, {{kFieldFile, Value(name, html)},
                                     {kFieldSize, Value(ByteSizeText(size, true), html)},
                                     {kFieldIndex, index},
                                     {kFieldCount, std::to_string(count)},
                                     {kFieldURL, Value(SafeLinkURL(url), html)}});
}

// Finds "<tag ...>" (Attributes: whether more may follow the name) and its
// closing tag from From; False when either is missing.
bool FindSection(const std::string& text, const std::string& tag, bool attributes, size_t& start, size_t& openEnd,
                 size_t& closeStart, size_t& end) {
  // With attributes the search text lacks its ">", so "<parcellink:zip" also finds a tag that goes
  // on with " count=...". The real end of the tag is then looked up separately.
  const std::string open = attributes ? "<" + tag : Open(tag);
  start = text.find(open);
  if (start == std::string::npos) return false;
  openEnd = attributes ? text.find('>', start + open.size()) : start + open.size() - 1;
  if (openEnd == std::string::npos) return false;
  // "<parcellink:zipper>" is no ZIP tag.
  if (attributes && openEnd != start + open.size() && text[start + open.size()] != ' ' &&
      text[start + open.size()] != '\t')
    return false;
  // Until here openEnd was the index of ">"; from now on it is the first character of the inner
  // text. Callers rely on this: openEnd to closeStart is the content, start to end the whole
  // section with its tags.
  ++openEnd;
  const std::string close = Close(tag);
  closeStart = text.find(close, openEnd);
  if (closeStart == std::string::npos) return false;
  end = closeStart + close.size();
  return true;
}

}  // namespace

// The first line that counts becomes the header and the second the footer; reading stops there. A
// line that is missing leaves its text empty.
TParcelLinkTexts ParseParcelLinkFile(const std::string& Text) {
  TParcelLinkTexts texts;
  std::string* targets[] = {&texts.Header, &texts.Footer};
  size_t found = 0, pos = 0;
  while (found < 2 && pos <= Text.size()) {
    size_t eol = Text.find('\n', pos);
    if (eol == std::string::npos) eol = Text.size();
    std::string line = Text.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string stripped = Trim(StripComments(line, 0));
    // A line that held only a comment does not count; an empty one does.
    if (!stripped.empty() || Trim(line).empty()) *targets[found++] = stripped;
    if (eol == Text.size()) break;
    pos = eol + 1;
  }
  return texts;
}

// Copies the text piece by piece around each pair. "a<t>b</t>c" gives "abc" with Keep and "ac"
// without.
std::string ApplyTemplateSection(const std::string& Text, const std::string& Tag, bool Keep) {
  const std::string open = Open(Tag), close = Close(Tag);
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t start = Text.find(open, pos);
    if (start == std::string::npos) break;
    // Searching behind the opening tag means a stray closing tag before it is not paired with it.
    // When none follows, pos still lies before the opening tag, so the final append copies that
    // tag and the rest unchanged.
    const size_t stop = Text.find(close, start + open.size());
    if (stop == std::string::npos) break;
    out.append(Text, pos, start - pos);
    if (Keep) out.append(Text, start + open.size(), stop - start - open.size());
    pos = stop + close.size();
  }
  out.append(Text, pos, std::string::npos);
  return out;
}

// At each "%" the first field in list order that matches wins. A placeholder not in Fields stays
// as text, which lets RenderParcelLinkText fill the expiry fields in one pass and leave "%file%"
// and the others for a later one. A field with an empty name is skipped, as it would match without
// moving pos forward.
std::string ReplaceTemplateField(const std::string& Text, const TTemplateFields& Fields) {
  std::string out;
  out.reserve(Text.size());
  size_t pos = 0;
  while (pos < Text.size()) {
    const TTemplateFields::value_type* hit = nullptr;
    if (Text[pos] == '%')
      for (const auto& field : Fields)
        if (!field.first.empty() && Text.compare(pos, field.first.size(), field.first) == 0) {
          hit = &field;
          break;
        }
    if (hit) {
      out += hit->second;
      pos += hit->first.size();
    } else {
      out += Text[pos++];
    }
  }
  return out;
}

// The result is still a template with tags and placeholders; it must go through
// RenderParcelLinkText before it is shown.
std::string DefaultParcelLinkHeader(bool HTML) {
  const std::string expire = Open(kExpireTag), expireEnd = Close(kExpireTag);
  const std::string noExpire = Open(kNoExpireTag) + Close(kNoExpireTag);
  // With count 2, a message with a single attachment gets no ZIP line.
  const std::string zip = "<" + std::string(kZipTag) + " " + kZipCountAttribute + "=\"2\">", zipEnd = Close(kZipTag);
  const std::string line = Open(kTemplateTag), lineEnd = Close(kTemplateTag);
  if (!HTML)
    return std::string(kFirstSentence) + "\r\n" + expire + kExpireSentenceStart + kExpireSentenceEnd + "\r\n" +
           expireEnd + noExpire + kInfoSentence + kInfoPage + "\r\n\r\n" + zip + kZipLinePrefix +
           "%file% (%size%): %url%\r\n" + zipEnd + line + kLinePrefix + "%file% (%size%): %url%\r\n" + lineEnd +
           std::string(40, '_') + "\r\n\r\n";
  return "<div class=\"" + std::string(kHTMLClass) + "\">" + kFirstSentence + "\r\n" + expire + kExpireSentenceStart +
         " " + kExpireSentenceEnd + "<br />" + expireEnd + noExpire + "<br /><a href=\"" + kInfoPage + "\">" +
         kInfoLinkText + "</a><br /><br />\r\n" + zip + kZipLinePrefix + "<a href=\"%url%\">%file%</a> (%size%)<br />\r\n" +
         zipEnd + line + kLinePrefix + "<a href=\"%url%\">%file%</a> (%size%)<br />\r\n" + lineEnd +
         "<hr /><br /><br />\r\n\r\n</div>";
}

// Refusing blanks and control characters also keeps line breaks out of the message header that
// carries the link. The cast to unsigned matters: where char is signed, bytes from 0x80 up would
// be negative and be refused as well.
std::string SafeLinkURL(const std::string& URL) {
  if (!StartsWithStr(URL, "http://", false) && !StartsWithStr(URL, "https://", false)) return std::string();
  // A link is one token: nothing that could end it inside a text or header.
  for (const char c : URL)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return std::string();
  return URL;
}

std::string RenderParcelLinkText(const std::string& Template, bool HTML, const TParcelLinkTextInput& Input) {
  // The expiry sections and fields first, over the template alone: the
  // attachments' names put in below are not markup.
  std::string text = ApplyTemplateSection(Template, kExpireTag, Input.Expiration > 0);
  // A negative expiration keeps neither section, as the two conditions are "above 0" and "equal to
  // 0".
  text = ApplyTemplateSection(text, kNoExpireTag, Input.Expiration == 0);
  text = ReplaceTemplateField(text, {{kFieldExpire, std::to_string(Input.Expiration)},
                                     {kFieldExpireDate, Input.Expiration > 0 ? Value(Input.ExpireDate, HTML) : ""}});

  size_t start, openEnd, closeStart, end;
  if (FindSection(text, kTemplateTag, false, start, openEnd, closeStart, end)) {
    // The inner text is copied before the replacement, since each attachment is rendered from it
    // anew. With no attachments the section is replaced by nothing.
    const std::string inner = text.substr(openEnd, closeStart - openEnd);
    std::string lines;
    for (size_t i = 0; i < Input.Lines.size(); ++i) {
      const TParcelLinkLine& l = Input.Lines[i];
      lines += LineFields(inner, HTML, l.Name, l.Size, std::to_string(i + 1), Input.Lines.size(), l.URL);
    }
    text.replace(start, end - start, lines);
  }

  if (FindSection(text, kZipTag, true, start, openEnd, closeStart, end)) {
    const std::string inner = text.substr(openEnd, closeStart - openEnd);
    const std::string count = XMLGetAttribute(text.substr(start, openEnd - start), kZipCountAttribute);
    std::string zipLine;
    // With count="2", one attachment gives 1 >= 2, so no line; two give 2 >= 2 and the line is
    // wanted.
    const bool wanted = Trim(count).empty() || static_cast<int64_t>(Input.Lines.size()) >= AnsiToInt(count);
    std::string name, url;
    int64_t total = 0;
    // The order of the tests matters: Zip may create a link when called, so it is asked only once
    // the count is reached.
    if (wanted && Input.Zip && Input.Zip(name, url, total) && !SafeLinkURL(url).empty())
      zipLine = LineFields(inner, HTML, name, total, std::string(), Input.Lines.size(), url);
    // This runs whether or not a line was made, so the tags never stay in the text of a section
    // that was found.
    text.replace(start, end - start, zipLine);
  }
  return text;
}

}  // namespace gs
