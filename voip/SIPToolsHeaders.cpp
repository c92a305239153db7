/*
 * Reads and edits a SIP message held as one string, searching the text anew on each call. Header
 * values are gathered line by line and split at commas on request, and edits go through the shared
 * line helpers of the mime unit. The start line is read by words and replaced whole, which
 * RewriteRequestURI combines to change the Request-URI and keep the parsed Info in step. Since an
 * edit moves the text behind it, offsets taken before one, such as the body's, must be fetched
 * again afterwards.
 */
#include "voip/SIPToolsHeaders.h"

#include <cstdio>
#include <string_view>

#include "Components/Lib/StringUnitText.h"
#include "crypto/MD5.h"
#include "mime/MimeUnitHeaderLines.h"
#include "net/SocketsUnit.h"
#include "platform/DateTimeCore.h"
#include "platform/RandomSource.h"
#include "voip/SIPUnitInfo.h"

namespace gs {

namespace {

constexpr std::string_view kCRLF = "\r\n";

bool IsByteAtMost32(char c) { return static_cast<unsigned char>(c) <= 32; }

// Goes with every insert, removal and replacement below, so an edit under "Via: " reaches lines
// written "v: " too.
constexpr TCompactForm kSIPForms = TCompactForm::SameHeader;

// The header's lines under its long and compact names, in their order.
std::string CollectHeader(const std::string& message, std::string_view name, bool first) {
  std::string result;
  size_t from = 0;
  for (;;) {
    std::string_view lineName;
    // lineName receives the name the line was found under, long or compact, and HeaderLineValue
    // needs that one to tell where the value starts.
    const size_t line = FindSIPHeaderLine(message, name, from, &lineName);
    if (line == std::string::npos) break;
    size_t lineEnd = 0;
    std::string value = HeaderLineValue(message, line, lineName, &lineEnd);
    // A match on a last line without a line feed has no value and ends the
    // lookup.
    if (lineEnd == std::string::npos) break;
    from = lineEnd;
    // A line without a value holds none of the header's values; removal
    // passes over it the same way.
    if (value.empty()) continue;
    result += value;
    // Leaving before the CR LF is added gives a single value without a line ending; only the
    // gathered form has one after each value.
    if (first) break;
    result += kCRLF;
  }
  return result;
}

// The text inside "<" ">" when it holds both, else all of it.
std::string InsideAngleBrackets(const std::string& text) {
  const size_t open = text.find('<');
  const size_t close = text.find('>');
  if (open == std::string::npos || close == std::string::npos) return text;
  // A ">" in front of the "<" encloses nothing and gives an empty text, not the whole one.
  return close > open ? text.substr(open + 1, close - open - 1) : std::string();
}

std::string CutBefore(const std::string& text, char c) { return text.substr(0, text.find(c)); }

// Position of name + "=" in value, name in any letter case, at the start or
// after a boundary; npos when none.
size_t FindParamName(std::string_view value, std::string_view name) {
  if (name.empty() || value.size() <= name.size()) return std::string_view::npos;
  // The bound leaves room for one character after the name, so the test for "=" never reads past
  // the end.
  for (size_t at = 0; at + name.size() < value.size(); ++at) {
    if (value[at + name.size()] != '=' || !SameTextAscii(value.substr(at, name.size()), name)) continue;
    if (at == 0) return at;
    // The boundary keeps a longer name from matching by its tail: for "branch", the text
    // ";xbranch=1;branch=2" is passed over at "xbranch" and matches at the second parameter.
    const char before = value[at - 1];
    if (before == '\n' || before == ' ' || before == ',' || before == ':' || before == ';') return at;
  }
  return std::string_view::npos;
}

}  // namespace

// ---- headers -----------------------------------------------------------------

std::string GetHeader(const std::string& Message, const std::string& Name, bool First, bool Multi) {
  if (First && Multi) {
    std::vector<std::string> values;
    return GetHeaderValues(Message, Name, values) ? values.front() : std::string();
  }
  return CollectHeader(Message, Name, First);
}

bool GetHeaderValues(const std::string& Message, const std::string& Name, std::vector<std::string>& Values) {
  Values.clear();
  std::string joined = Trim(GetHeader(Message, Name, false, false));
  // A quote never runs past its own line: an unpaired one would take in the
  // commas of the lines after it.
  bool quoted = false;
  // Commas outside quotes become line feeds, the separator the gathered lines already have, so one
  // split serves both. "<sip:a@h>, <sip:b@h>" gives two values, while the comma in "\"Doe, J\"
  // <sip:a@h>" stays. Carriage returns left over go with the trimming below.
  for (char& c : joined) {
    if (c == '"') quoted = !quoted;
    else if (c == '\n') quoted = false;
    else if (c == ',' && !quoted) c = '\n';
  }
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('\n', start);
    if (end == std::string::npos) end = joined.size();
    std::string value = Trim(std::string_view(joined).substr(start, end - start));
    if (!value.empty()) Values.push_back(std::move(value));
    start = end + 1;
  }
  return !Values.empty();
}

bool RemoveHeader(std::string& Message, const std::string& Name, bool First, bool Multi) {
  if (First && Multi) return RemoveFirstHeaderValue(Message, Name);
  return RemoveHeaderLines(Message, Name, First, kSIPForms);
}

bool RemoveFirstHeaderValue(std::string& Message, const std::string& Name) {
  std::vector<std::string> values;
  // The values must be read before the lines go, since the later ones are written back from this
  // copy. "Via: a, b" followed by "Via: c" ends as the two lines b and c, in that order.
  if (!GetHeaderValues(Message, Name, values)) return false;
  RemoveHeaderLines(Message, Name, false, kSIPForms);
  for (size_t i = 1; i < values.size(); ++i) InsertHeaderLine(Message, Name, values[i], false, kSIPForms);
  return true;
}

bool AddHeader(std::string& Message, const std::string& Name, const std::string& Value, bool AtTop) {
  InsertHeaderLine(Message, Name, Value, AtTop, kSIPForms);
  return true;
}

void ReplaceHeader(std::string& Message, const std::string& Name, const std::string& Value, bool First, bool Multi) {
  // The first line replaced in place of the old one: the content filter's
  // header directives set headers the same way.
  if (First && !Multi && !Value.empty()) return SetHeaderLine(Message, Name, Value, kSIPForms);
  // An empty Value comes this way too, and the removal is then all that happens. With First and
  // Multi the new value is put above the remaining ones and so takes the place of the one removed.
  RemoveHeader(Message, Name, First, Multi);
  if (!Value.empty()) AddHeader(Message, Name, Value, First);
}

void ReplaceHeaderAddress(std::string& Message, const std::string& Name, const std::string& Address,
                          bool KeepDisplayName) {
  const std::string value = GetHeader(Message, Name);
  std::string result;
  const size_t open = value.find('<');
  if (KeepDisplayName && open != std::string::npos) result = value.substr(0, open);
  // Address goes in as it stands, so the caller must supply any angle brackets it needs.
  result += Address;
  const size_t close = value.find('>');
  // Searching from ">" leaves out parameters inside the brackets. "Bob <sip:b@h;lr>;tag=7" with
  // the address "<sip:c@h>" and the display name kept becomes "Bob <sip:c@h>;tag=7", so the tag of
  // the dialog survives.
  const size_t params = value.find(';', close == std::string::npos ? 0 : close);
  if (params != std::string::npos) result += value.substr(params);
  ReplaceHeader(Message, Name, result, false, false);
}

size_t MessageBodyStart(const std::string& Message) {
  const size_t lf = Message.find('\n', HeaderBlockEnd(Message));
  return lf == std::string::npos ? std::string::npos : lf + 1;
}

std::string GetMessageBody(const std::string& Message) {
  const size_t body = MessageBodyStart(Message);
  return body == std::string::npos ? std::string() : Message.substr(body);
}

void RemoveBody(std::string& Message) {
  // Kept through the empty line that ends the headers.
  if (const size_t body = MessageBodyStart(Message); body != std::string::npos) Message.resize(body);
  // Both headers described the body just cut. An old Content-Length would make a receiver on a
  // stream wait for bytes that never come.
  RemoveHeader(Message, "Content-Type: ", true, false);
  ReplaceHeader(Message, "Content-Length: ", "0", true, false);
}

void SetStartLine(std::string& Message, const std::string& Line) {
  const size_t lf = Message.find('\n');
  if (lf != std::string::npos) Message.erase(0, lf + 1);
  // Trimming takes off a line ending that Line may bring along, so the new first line ends in just
  // one CR LF.
  Message.insert(0, Trim(Line) + std::string(kCRLF));
}

bool IsResponseLine(const std::string& Message, const std::string& Word) {
  const std::string word = Word.empty() ? MessageWord(Message, 0) : Word;
  // A response begins with the protocol version, as in "SIP/2.0 200 OK", while a request begins
  // with a method such as "INVITE", which has no slash.
  return word.find('/') != std::string::npos;
}

// ---- parameters --------------------------------------------------------------

std::string GetHeaderParam(const std::string& Value, const std::string& Name, char Separator) {
  const size_t at = FindParamName(Value, Name);
  if (at == std::string::npos) return std::string();
  size_t i = at + Name.size() + 1;
  while (i < Value.size() && IsByteAtMost32(Value[i])) ++i;
  if (i < Value.size() && Value[i] == '"') {
    std::string result;
    // Inside quotes the separator is plain text, and a backslash makes the next character plain
    // too: "a\"b;c" in quotes gives a"b;c.
    for (++i; i < Value.size() && Value[i] != '"'; ++i) {
      if (Value[i] == '\\' && i + 1 < Value.size()) ++i;
      result += Value[i];
    }
    return result;
  }
  const size_t end = Value.find(Separator, i);
  return Trim(std::string_view(Value).substr(i, end == std::string::npos ? std::string::npos : end - i));
}

void RemoveParam(std::string& Text, const std::string& Name, char Separator) {
  const size_t at = Text.find(Separator + Name + "=");
  if (at == std::string::npos) return;
  // The separator in front goes and the one behind stays, so ";a=1;b=2" without a is ";b=2". A
  // parameter at the very start, with no separator before it, is not found.
  const size_t next = Text.find(Separator, at + 1);
  Text.erase(at, (next == std::string::npos ? Text.size() : next) - at);
}

// ---- start line and addresses ------------------------------------------------

// The same words as GetTokenCollapsed over the whole text, found without
// copying it: the start line's words are all a message needs.
std::string MessageWord(const std::string& Message, int32_t Index) {
  const size_t size = Message.size();
  size_t at = 0;
  while (at < size && IsByteAtMost32(Message[at])) ++at;
  // Each round goes from one word to the next over a whole run of blanks. Line ends do not part
  // words, so index 2 of a full request runs on into the first header's name; callers wanting the
  // version must pass the start line alone.
  for (int32_t k = 0; k < Index; ++k) {
    at = Message.find(' ', at);
    if (at == std::string::npos) return std::string();
    while (at < size && Message[at] == ' ') ++at;
  }
  const size_t end = Message.find(' ', at);
  return Trim(std::string_view(Message).substr(at, end == std::string::npos ? std::string::npos : end - at));
}

std::string GetCommand(const std::string& Message) { return MessageWord(Message, 0); }

std::string GetRequestURI(const std::string& Message) { return MessageWord(Message, 1); }

std::string GetURIAddress(const std::string& URI) {
  const size_t first = URI.find(':');
  const size_t start = first == std::string::npos ? 0 : first + 1;
  // The second colon is the one before the port, so for "sip:bob@h:5070;lr" the cut there drops
  // port and parameters together and leaves "bob@h".
  const size_t second = URI.find(':', start);
  const std::string between = URI.substr(start, second == std::string::npos ? std::string::npos : second - start);
  return CutBefore(SplitHostPort(between, nullptr), ';');
}

bool IsSIPScheme(const std::string& Text) { return Text.starts_with("sip:") || Text.starts_with("sips:"); }

std::string ExtractSIPAddress(const std::string& Text, bool StripScheme, bool KeepPort, bool CutParams) {
  std::string result = InsideAngleBrackets(Text);
  if (StripScheme && IsSIPScheme(result)) {
    result.erase(0, result.find(':') + 1);
    // The port is cut only after a scheme was taken off, as the scheme's own colon would otherwise
    // be the first one found. Parameters behind a port go with it: "sip:b@h:5070;lr" leaves "b@h",
    // but "sip:b@h;lr" keeps ";lr" unless CutParams is set.
    if (!KeepPort) result = CutBefore(result, ':');
  }
  if (CutParams) result = CutBefore(result, ';');
  return result;
}

std::string MakeSIPURI(const std::string& Text, bool Brackets) {
  std::string result = IsSIPScheme(Text) ? Text : kSIPScheme + Text;
  if (Brackets && result.find('<') == std::string::npos) result = "<" + result + ">";
  return result;
}

std::string RewriteRequestURI(std::string& Message, const std::string& NewURI, bool KeepParams, TSIPInfo* Info) {
  // The line is cut out first because MessageWord parts words at blanks only; over the whole
  // message the version would take in the next line's start.
  const std::string line = Message.substr(0, Message.find('\n'));
  const std::string method = MessageWord(line, 0);
  const std::string oldURI = MessageWord(line, 1);
  const std::string version = MessageWord(line, 2);
  std::string params;
  if (const size_t semi = oldURI.find(';'); KeepParams && semi != std::string::npos) params = oldURI.substr(semi + 1);

  std::string uri = NewURI;
  if (!IsSIPScheme(uri)) uri = (Info ? Info->SIP : std::string(kSIPScheme)) + uri;
  // A new URI with parameters of its own wins. Otherwise "sip:1@a;user=phone" rewritten to
  // "sip:2@b" becomes "sip:2@b;user=phone".
  if (uri.find(';') == std::string::npos && !params.empty()) uri += ";" + params;
  if (Info) Info->URIAddress = CutBefore(SplitHostPort(ExtractSIPAddress(uri, true, false, false), nullptr), ';');
  SetStartLine(Message, method + " " + uri + " " + version);
  return uri;
}

void SetContactHeader(TSIPInfo& Info, const std::string& Value) {
  if (FindSIPHeaderLine(Info.Data, "Contact: ", 0, nullptr) == std::string::npos) return;
  std::string value = Value;
  // The brackets are taken off, the text cut at ";" and new brackets set, so neither URI
  // parameters nor a tag get into Contact: "<sip:a@h;lr>;tag=1" gives "<sip:a@h>".
  if (value.empty()) value = "<" + CutBefore(InsideAngleBrackets(Info.Response ? Info.To_ : Info.From), ';') + ">";
  ReplaceHeader(Info.Data, "Contact: ", value, false, false);
}

intptr_t FindCallTarget(const std::string& URI, const std::vector<TSIPCallTarget>& Targets) {
  // The comparison below is exact, so letter case, port and parameters must agree; only a missing
  // scheme is made up for.
  const std::string uri = IsSIPScheme(URI) ? URI : kSIPScheme + URI;
  for (size_t i = 0; i < Targets.size(); ++i)
    if (Targets[i].Contact == uri) return static_cast<intptr_t>(i);
  return -1;
}

// ---- identifiers and status --------------------------------------------------

std::string NewSIPCallID() {
  TDecodedDateTime now{};
  TryDecodeDateTime(NowLocal(), now);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", now.Year, now.Month, now.Day, now.Hour,
                now.Minute, now.Second);
  // The random number keeps identifiers made within the same second apart, as the time stamp alone
  // has no finer part.
  std::string id = MD5String(std::to_string(RandomBelow(2147483647)) + stamp, true);
  // Inserting from the back keeps the smaller offsets valid: 32 digits with hyphens at 20, 16, 12
  // and 8 give the 36 characters.
  for (size_t at : {20u, 16u, 12u, 8u}) id.insert(at, 1, '-');
  return id;
}

std::string GetBranch(const std::string& Message) {
  // The first Via value only: a line may join several with commas, and the
  // branch must not run on into the next hop's Via.
  std::string branch = GetHeaderParam(GetHeader(Message, "Via: ", true, true), "branch");
  // The substitute made below depends on the text alone, so a request sent again unchanged gets
  // the same branch. The method is left out of the digest, being the first word.
  if (!branch.empty()) return branch;
  // The whole digest: a sum of its bytes took only 4,081 values, so the
  // branches of different transactions met.
  return "z9hG4bK" + MD5String(GetTokenCollapsed(Message, 1, ' ', true), true);
}

// A DOS time counts in steps of two seconds, so calls close together give the same text; it cannot
// serve as a unique identifier.
std::string FileDateText() { return std::to_string(DateTimeToFileDate(NowLocal())); }

bool IsFinalErrorStatus(int32_t Code) {
  // Whole-number division leaves the class: 486 gives 4 and counts, while 302 gives 3 and does
  // not, so a redirect is no error here.
  const int32_t kind = Code / 100;
  return kind == 4 || kind == 5 || kind == 6;
}

}  // namespace gs
