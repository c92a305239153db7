/*
 * Holds an SDP body as session lines (Attributes) and media streams (Media), each stream with its
 * own lines, so that addresses, ports and attributes can be edited before the text is written
 * again. Put checks the limits, GetAttributes splits the text into lines and GetMediaStreams moves
 * those after each m line into its stream; Get writes the same order back. A deleted line is only
 * blanked and is left out on writing, so indexes stay valid during edits. PutFromSIP, GetToSIP and
 * AddSDPToSIP connect this to a SIP message, whose length header must follow the body.
 * TransformMediaTransport uses the line helpers to rewrite one stream and, for the first stream,
 * the session lines too.
 */
#include "voip/SDPClass.h"

#include <string_view>

#include "Components/Lib/StringUnitText.h"
#include "mime/MimeUnitHeaderLines.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr const char* kContentTypeHeader = "Content-Type: ";
constexpr const char* kContentLengthHeader = "Content-Length: ";

constexpr const char* kLineA = "a";
constexpr const char* kLineC = "c";
constexpr const char* kLineM = "m";
constexpr const char* kLineO = "o";
constexpr const char* kRTCP = "rtcp";
constexpr const char* kRTPMap = "rtpmap";
constexpr const char* kSSRC = "ssrc";
constexpr const char* kSSRCGroup = "ssrc-group";
constexpr const char* kExtMap = "extmap";
constexpr const char* kMsidSemantic = "msid-semantic";

// What a browser's stream carries that a plain RTP peer must not see,
// deleted in this order.
constexpr const char* kBrowserOnlyLines[] = {"ice-ufrag", "ice-pwd", "ice-options", "fingerprint", "candidate",
                                             "end-of-candidates", kSSRC, kSSRCGroup, "mid", "msid", kExtMap,
                                             "rtcp-mux", kRTCP, "setup"};
constexpr const char* kDirections[] = {"sendonly", "sendrecv", "recvonly", "inactive"};

// The audio offer a plain RTP peer gets: PCMU, PCMA and key events 0-15.
constexpr const char* kPlainAudioFormats = "0 8 101";
// Each number in kPlainAudioFormats has its rtpmap line here, so the two must be changed together.
// 101 is also the payload type that ParseTelephoneEvent accepts; another number here would leave
// key events unrecognised there.
constexpr const char* kPlainAudioLines[][2] = {{kLineA, "fmtp:101 0-15"},
                                               {kLineA, "rtpmap:0 PCMU/8000"},
                                               {kLineA, "rtpmap:8 PCMA/8000"},
                                               {kLineA, "rtpmap:101 telephone-event/8000"}};
constexpr const char* kLoopbackConnection = "IN IP4 127.0.0.1";
constexpr const char* kSessionOrigin = "- 2000 1000 IN IP4 127.0.0.1";
constexpr const char* kSessionName = "session";
constexpr const char* kSessionTime = "0 0";

// Words of a value, runs of blanks counting as one.
std::vector<std::string_view> Words(std::string_view text) {
  // The pieces are views into text, which must stay alive and unchanged while they are used. Only
  // the space separates; a tab stays part of a word.
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at == text.size()) break;
    const size_t end = std::min(text.find(' ', at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// The text from word Index (0-based) to the end, trimmed; empty when there
// is no such word.
std::string_view RestFrom(std::string_view text, size_t Index) {
  size_t at = 0;
  for (size_t word = 0;; ++word) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at == text.size()) return {};
    // Word 3 of "audio 9 RTP/AVP 0 8 101" gives "0 8 101"; blanks inside the rest stay as they
    // are.
    if (word == Index) return TrimView(text.substr(at));
    at = std::min(text.find(' ', at), text.size());
  }
}

std::string JoinWords(const std::vector<std::string_view>& words, size_t count) {
  std::string joined;
  for (size_t k = 0; k < count; ++k) {
    if (k) joined += ' ';
    // A missing word still leaves its separating blank, so a short line gives no error: the single
    // word "IN" joined to a count of 2 becomes "IN ".
    if (k < words.size()) joined += words[k];
  }
  return joined;
}

void SetLineAddress(TSDPAttributes& Lines, const std::string& IP) {
  for (TSDPAttribute& line : Lines) {
    if (line.Attribute == kLineC) {
      const auto words = Words(line.Value);
      // The network and address type words stay, so IP has to be of the same family as the line.
      // The new value is built apart because the words are views into the old one.
      std::string value = JoinWords(words, 2) + " " + IP;
      const std::string_view rest = RestFrom(line.Value, 3);
      if (!rest.empty()) value.append(" ").append(rest);
      line.Value = std::move(value);
    } else if (line.Attribute == kLineO) {
      // The address is the sixth word of an origin line; the five before it are kept and anything
      // after it is dropped.
      line.Value = JoinWords(Words(line.Value), 5) + " " + IP;
    } else if (TSDPClass::IsAttribute(line, kRTCP, kLineA)) {
      // A port-only rtcp attribute names no address to replace (its address
      // is the connection address), and a bare address after it would not
      // parse.
      const auto words = Words(line.Value);
      if (words.size() >= 3) line.Value = JoinWords(words, 3) + " " + IP;
    }
  }
}

// Whether Value holds one of Filter's pieces; a filter without a piece
// matches nothing.
bool MatchesFilter(const std::string& Value, const std::string& Filter) {
  size_t at = 0;
  // Pieces are separated by semicolons and one match is enough: "PCMU;PCMA" accepts a value
  // holding either. The search is for plain text, case-sensitive and anywhere in the value.
  while (at <= Filter.size()) {
    const size_t end = std::min(Filter.find(';', at), Filter.size());
    const std::string_view piece = TrimView(std::string_view(Filter).substr(at, end - at));
    if (!piece.empty() && Value.find(piece) != std::string::npos) return true;
    at = end + 1;
  }
  return false;
}

int32_t ToInt(std::string_view text, int32_t fallback) {
  // Nine digits at most, so the sum cannot pass the range of int32_t. A sign, a blank or any other
  // character gives the fallback rather than a partial number.
  if (text.empty() || text.size() > 9) return fallback;
  int32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + (c - '0');
  }
  return value;
}

void AddLine(TSDPAttributes& Lines, const char* Attribute, const std::string& Value) {
  Lines.push_back(TSDPAttribute{Attribute, Value});
}

}  // namespace

int32_t GetSIPBodyOffset(const std::string& Message) {
  const size_t body = MessageBodyStart(Message);
  // The offset counts from 1 so that 0 can mean "no body": a body at index 300 gives 301, and
  // callers subtract 1 before they index.
  return body == std::string::npos ? 0 : static_cast<int32_t>(body + 1);
}

// The limits are read from the settings when the object is built, and Assign does not carry them
// over.
TSDPClass::TSDPClass() : MaxLines(VoIPSettings().SDPMaxLines), MaxStreams(VoIPSettings().SDPMaxStreams) {}

// ---- parsing and writing ----------------------------------------------------

bool TSDPClass::IsSDPInSIP(const std::string& SIP) {
  std::string type = Trim(GetHeader(SIP, kContentTypeHeader));
  for (char& c : type) c = LowerAscii(c);
  // The whole trimmed value has to be equal, with upper and lower case letters treated alike
  // because type was lowered first.
  return type == kSDPContentType;
}

bool TSDPClass::PutFromSIP(const std::string& SIP, bool SkipSDPCheck) {
  if (!SkipSDPCheck && !IsSDPInSIP(SIP)) return false;
  const int32_t offset = GetSIPBodyOffset(SIP);
  // A message refused up to here leaves the object's earlier content in place, since Put, which
  // clears it, has not run.
  if (offset == 0) return false;
  return Put(SIP.substr(static_cast<size_t>(offset - 1)));
}

void TSDPClass::GetToSIP(std::string& SIP) const {
  const std::string text = Get();
  const int32_t offset = GetSIPBodyOffset(SIP);
  // With nothing to write, or no body position to write it to, the message stays exactly as it
  // was.
  if (text.empty() || offset == 0) return;
  // Only the header part is edited, so that the length line lands in the
  // header block whichever blank line ends it.
  std::string head = SIP.substr(0, static_cast<size_t>(offset - 1));
  // Removed before the blank line is located, because the removal moves that line. Inserting
  // without it would leave two length headers.
  RemoveHeader(head, kContentLengthHeader, false, false);
  const size_t blankLine = HeaderBlockEnd(head);
  // The new header line ends in the same way as the blank line it is put before, so a message with
  // bare line feeds keeps them.
  const bool crlf = head[blankLine] == '\r';
  head.insert(blankLine, kContentLengthHeader + std::to_string(text.size()) + (crlf ? "\r\n" : "\n"));
  SIP = std::move(head) + text;
}

TSDPAttributes TSDPClass::GetAttributes(const std::string& SDP) {
  TSDPAttributes lines;
  size_t at = 0;
  while (at < SDP.size()) {
    const size_t end = std::min(SDP.find('\n', at), SDP.size());
    const std::string_view line = TrimView(std::string_view(SDP).substr(at, end - at));
    at = end + 1;
    // Split at the first equals sign only, so a value may hold more of them: "a=fmtp:96 x=1" gives
    // "a" and "fmtp:96 x=1".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view type = TrimView(line.substr(0, equals));
    const std::string_view value = TrimView(line.substr(equals + 1));
    // A line without a type or a value is dropped here, so Get will not write it back.
    if (type.empty() || value.empty()) continue;
    lines.push_back(TSDPAttribute{std::string(type), std::string(value)});
  }
  return lines;
}

std::string TSDPClass::SetAttributes(const TSDPAttributes& Attrs) {
  std::string text;
  for (const TSDPAttribute& line : Attrs) {
    // This is where DeleteAttribute takes effect: it empties the name, and a line without a name
    // is not written.
    if (line.Attribute.empty()) continue;
    text.append(line.Attribute).append("=").append(line.Value).append(kCRLF);
  }
  return text;
}

// Needs the lines in their original order, as a line belongs to the m line before it. Lines v, o,
// s, m, a, a end as three session lines and one stream with two.
bool TSDPClass::GetMediaStreams(TSDPAttributes& Attributes) {
  Media.clear();
  size_t firstMedia = Attributes.size();
  for (size_t k = 0; k < Attributes.size(); ++k) {
    TSDPAttribute& line = Attributes[k];
    if (line.Attribute == kLineM) {
      if (Media.empty()) firstMedia = k;
      const auto words = Words(line.Value);
      TSDPMediaStream& stream = Media.emplace_back();
      if (words.size() > 0) stream.Type_ = words[0];
      if (words.size() > 1) stream.Port = words[1];
      if (words.size() > 2) stream.Transport = words[2];
      stream.List = RestFrom(line.Value, 3);
    } else if (!Media.empty()) {
      Media.back().Attributes.push_back(std::move(line));
    }
  }
  // From the first m line on, the entries are either taken apart into fields or moved from, so
  // they are cut off. Without an m line firstMedia is the full size and nothing is lost.
  Attributes.resize(firstMedia);
  return !Media.empty();
}

std::string TSDPClass::SetMediaStreams(const TSDPMediaStreams& Streams) {
  std::string text;
  for (const TSDPMediaStream& stream : Streams) {
    text.append("m=").append(stream.Type_).append(" ").append(stream.Port).append(" ").append(stream.Transport);
    text.append(" ").append(stream.List).append(kCRLF);
    text += SetAttributes(stream.Attributes);
  }
  return text;
}

bool TSDPClass::Put(const std::string& SDP) {
  // The old content goes first, so a refused body leaves the object empty. Overflow tells a body
  // over the limits from one that just had no usable lines.
  Attributes.clear();
  Media.clear();
  Overflow = false;
  // Bounded before anything is kept: a body of more lines or streams than
  // the settings allow is refused whole.
  // A stream is counted as the reader below finds it: "m", then "=", each
  // after any blanks or control bytes, which the reader trims away.
  const auto trimmed = [](char c) { return static_cast<uint8_t>(c) <= 32 && c != '\n'; };
  int64_t lines = 0, streams = 0;
  bool lineStart = true;
  for (size_t k = 0; k < SDP.size(); ++k) {
    const char c = SDP[k];
    if (c == '\n') {
      ++lines;
      lineStart = true;
      continue;
    }
    if (lineStart && c == 'm') {
      size_t next = k + 1;
      while (next < SDP.size() && trimmed(SDP[next])) ++next;
      if (next < SDP.size() && SDP[next] == '=') ++streams;
    }
    // Leading blanks keep the start of the line open, so "  m =audio" counts as a stream just as
    // the reader will take it.
    if (!trimmed(c)) lineStart = false;
  }
  // A last line without a line feed still counts: "v=0\ns=x" is two lines.
  if (!SDP.empty() && SDP.back() != '\n') ++lines;
  if (lines > MaxLines || streams > MaxStreams) {
    Overflow = true;
    return false;
  }
  TSDPAttributes parsed = GetAttributes(SDP);
  GetMediaStreams(parsed);
  Attributes = std::move(parsed);
  // The result depends on the session lines alone; a body without any stream is accepted.
  return !Attributes.empty();
}

std::string TSDPClass::Get() const { return SetAttributes(Attributes) + SetMediaStreams(Media); }

// ---- addresses and ports -----------------------------------------------------

std::string TSDPClass::GetConnectionIP(const TSDPAttributes* Attrs) const {
  auto fromLines = [](const TSDPAttributes& lines) {
    const intptr_t at = FindAttribute(lines, "", kLineC);
    if (at < 0) return std::string();
    const auto words = Words(lines[static_cast<size_t>(at)].Value);
    return words.size() > 2 ? std::string(words[2]) : std::string();
  };
  // With a list given, only that list is searched. Otherwise the session's address comes first,
  // and then that of the first stream with a connection line.
  if (Attrs) return fromLines(*Attrs);
  std::string address = fromLines(Attributes);
  if (!address.empty()) return address;
  for (const TSDPMediaStream& stream : Media)
    if (FindAttribute(stream.Attributes, "", kLineC) >= 0) return fromLines(stream.Attributes);
  return std::string();
}

void TSDPClass::SetConnectionIP(const std::string& IP) {
  SetLineAddress(Attributes, IP);
  for (TSDPMediaStream& stream : Media) SetLineAddress(stream.Attributes, IP);
}

uint16_t TSDPClass::GetMediaPort(const TSDPMediaStream& Media) {
  // A port may carry a count, as in "49170/2"; only the part before the slash is read. Text that
  // is not a number gives 0.
  const std::string_view port = std::string_view(Media.Port).substr(0, Media.Port.find('/'));
  return static_cast<uint16_t>(ToInt(port, 0) & 0xFFFF);
}

void TSDPClass::SetMediaPort(TSDPMediaStream& Media, uint16_t Port) {
  Media.Port = std::to_string(Port);
  const intptr_t at = FindAttribute(Media.Attributes, kRTCP, kLineA);
  if (at < 0) return;
  TSDPAttribute& line = Media.Attributes[static_cast<size_t>(at)];
  line.Value = std::string(kRTCP) + ":" + Media.Port + " " + std::string(RestFrom(line.Value, 1));
}

// ---- finding and editing lines ---------------------------------------------------

bool TSDPClass::IsAttribute(const TSDPAttribute& Attribute, const std::string& Item, const std::string& Attrib) {
  if (Attribute.Attribute != Attrib) return false;
  if (Item.empty() || Attribute.Value == Item) return true;
  // The colon has to follow at once, so "ssrc" does not match "ssrc-group:FID 1 2", nor "rtcp" the
  // flag "rtcp-mux". Without this test, deleting one would take the other with it.
  return Attribute.Value.size() > Item.size() && Attribute.Value.starts_with(Item) &&
         Attribute.Value[Item.size()] == ':';
}

intptr_t TSDPClass::FindAttribute(const TSDPAttributes& Attributes, const std::string& Item,
                                  const std::string& Attrib, const std::string& Filter) {
  for (size_t k = 0; k < Attributes.size(); ++k) {
    if (!IsAttribute(Attributes[k], Item, Attrib)) continue;
    if (Filter.empty() || MatchesFilter(Attributes[k].Value, Filter)) return static_cast<intptr_t>(k);
  }
  return -1;
}

// Returns the text after "Item:". A flag such as "sendrecv" has none and gives an empty string,
// just like a missing line, so presence must be tested with FindAttribute.
std::string TSDPClass::FindAttributeValue(const TSDPAttributes& Attributes, const std::string& Item,
                                          const std::string& Attrib, const std::string& Filter,
                                          const std::string& Capability) {
  const intptr_t at = FindAttribute(Attributes, Item, Attrib, Filter);
  if (at >= 0) {
    const std::string& value = Attributes[static_cast<size_t>(at)].Value;
    if (Item.empty()) return value;
    return value.size() > Item.size() + 1 ? value.substr(Item.size() + 1) : std::string();
  }
  if (Capability.empty()) return std::string();
  // A capability line (a=acap:1 crypto:...) names the item after its number.
  const std::string line = FindAttributeValue(Attributes, Capability, Attrib, " " + Item + ";" + Filter);
  if (line.empty()) return std::string();
  return std::string(RestFrom(line, 1));
}

std::string TSDPClass::FindMediaAttributeValue(const TSDPMediaStream& Media, const std::string& Item,
                                               const std::string& Attrib, const std::string& Filter,
                                               const std::string& Capability) const {
  std::string value = FindAttributeValue(Media.Attributes, Item, Attrib, Filter, Capability);
  // The stream's own line wins; the session's serves as the default for streams that have none or
  // an empty one.
  if (value.empty()) value = FindAttributeValue(Attributes, Item, Attrib, Filter, Capability);
  return value;
}

intptr_t TSDPClass::AddAttribute(TSDPAttributes& Attributes, const std::string& Item, const std::string& Value,
                                 const std::string& Attrib) {
  std::string text;
  // Both parts give "rtpmap:0 PCMU/8000"; an item alone gives a flag such as "sendrecv", and a
  // value alone is written as it is.
  if (!Item.empty() && !Value.empty()) text = Item + ":" + Value;
  else text = Value.empty() ? Item : Value;
  Attributes.push_back(TSDPAttribute{Attrib, std::move(text)});
  return static_cast<intptr_t>(Attributes.size()) - 1;
}

bool TSDPClass::DeleteAttribute(TSDPAttributes& Attributes, const std::string& Item, const std::string& Attrib) {
  bool deleted = false;
  for (TSDPAttribute& line : Attributes)
    if (IsAttribute(line, Item, Attrib)) {
      // Blanked rather than erased, so indexes held by a caller stay right and the list keeps its
      // size.
      line.Attribute.clear();
      deleted = true;
    }
  return deleted;
}

// Copies are added at the end even when Dest already has such lines, so a caller that wants no
// duplicates deletes them first.
bool TSDPClass::CopyAttribute(const TSDPAttributes& Source, TSDPAttributes& Dest, const std::string& Item,
                              const std::string& Attrib) {
  bool copied = false;
  // Source may be Dest: only the lines there at the start are walked.
  const size_t count = Source.size();
  for (size_t k = 0; k < count; ++k)
    if (IsAttribute(Source[k], Item, Attrib)) {
      const TSDPAttribute line = Source[k];
      Dest.push_back(line);
      copied = true;
    }
  return copied;
}

// ---- streams --------------------------------------------------------------------

intptr_t TSDPClass::FindMedia(const std::string& StreamType) const {
  for (size_t k = 0; k < Media.size(); ++k)
    if (Media[k].Type_ == StreamType) return static_cast<intptr_t>(k);
  return -1;
}

bool TSDPClass::FindPayload(const std::string& Payload, const TSDPMediaStream& Stream) const {
  // The text is searched for in the whole rtpmap line, so a codec name is the reliable key: "8"
  // would also be found in "PCMU/8000". An empty Payload accepts any rtpmap line.
  return FindAttribute(Stream.Attributes, kRTPMap, kLineA, Payload) >= 0;
}

int32_t TSDPClass::GetSDPPayloadValue(const std::string& SDP, const std::string& MediaType,
                                      const std::string& Payload) {
  TSDPClass sdp;
  // SDP is a whole SIP message here, not a bare body. When it cannot be read there are no streams,
  // and FindMedia leads to -1.
  sdp.PutFromSIP(SDP, true);
  const intptr_t stream = sdp.FindMedia(MediaType);
  if (stream < 0) return -1;
  for (const TSDPAttribute& line : sdp.Media[static_cast<size_t>(stream)].Attributes) {
    if (!IsAttribute(line, kRTPMap, kLineA) || line.Value.find(Payload) == std::string::npos) continue;
    // Skips "rtpmap" and its colon: "rtpmap:101 telephone-event/8000" leaves "101
    // telephone-event/8000", and the digits before the blank give 101.
    const std::string_view after = std::string_view(line.Value).substr(std::string_view(kRTPMap).size() + 1);
    return ToInt(after.substr(0, after.find(' ')), -1);
  }
  return -1;
}

void TSDPClass::RemoveMedia(int32_t Index) {
  if (Media.empty()) return;
  // An index past the end removes the last stream. A negative one does too, as it turns into a
  // very large unsigned number.
  const size_t at = std::min(static_cast<size_t>(Index), Media.size() - 1);
  Media.erase(Media.begin() + static_cast<std::ptrdiff_t>(at));
}

void TSDPClass::Assign(const TSDPClass& Obj) {
  Attributes = Obj.Attributes;
  Media = Obj.Media;
}

// Everything but the two plain profiles counts as secure, an empty or unknown transport included.
// The comparison is case-sensitive.
bool TSDPClass::IsSRTP(const std::string& Transport) { return Transport != "RTP/AVP" && Transport != "RTP/AVPF"; }

void TSDPClass::AddSDPToSIP(std::string& Data, const std::string& SDP, bool Append) {
  ReplaceHeader(Data, kContentTypeHeader, kSDPContentType);
  if (Append) {
    // Trim takes the closing line break of Data and nothing is put in its place, so SDP begins
    // right after the last character kept.
    Data = Trim(Data) + SDP;
  } else {
    const int32_t offset = GetSIPBodyOffset(Data);
    if (offset > 0) Data.resize(static_cast<size_t>(offset - 1));
    // Trim also takes the old blank line off, so exactly one empty line separates headers and
    // body, whatever stood there before.
    Data = Trim(Data) + std::string(kCRLF) + std::string(kCRLF) + SDP;
  }
  // Located again because the edits above moved the body. With 500 bytes in all and the body at
  // index 300, the offset is 301 and the length 500 - 301 + 1 = 200.
  const int32_t body = GetSIPBodyOffset(Data);
  if (body > 0)
    ReplaceHeader(Data, kContentLengthHeader, std::to_string(static_cast<int64_t>(Data.size()) - body + 1));
}

// ---- the browser's form and the plain one ----------------------------------------------

void TSDPClass::TransformMediaTransport(const std::string& Transport, TSDPClass& SDPClass, intptr_t Index,
                                        bool Response) {
  // An index outside the list changes nothing, so the -1 of a failed FindMedia may be passed
  // straight in.
  if (Index < 0 || static_cast<size_t>(Index) >= SDPClass.Media.size()) return;
  TSDPMediaStream& stream = SDPClass.Media[static_cast<size_t>(Index)];
  const bool secure = IsSRTP(Transport);
  // Copied before any deletion, because the lines put back at the end are taken from it;
  // msid-semantic is read early for the same reason, before the session is cleared.
  const TSDPAttributes source = stream.Attributes;
  const std::string semantic = FindAttributeValue(SDPClass.Attributes, kMsidSemantic, kLineA);

  stream.Transport = Transport;
  for (const char* name : kBrowserOnlyLines) DeleteAttribute(stream.Attributes, name, kLineA);
  DeleteAttribute(stream.Attributes, "", kLineC);

  // An audio offer is replaced outright by the fixed formats. A response keeps its own format
  // list, since it answers formats already offered.
  if (stream.Type_ == "audio" && !Response) {
    stream.List = kPlainAudioFormats;
    stream.Attributes.clear();
    for (const auto& line : kPlainAudioLines) AddLine(stream.Attributes, line[0], line[1]);
  }

  TSDPAttributes& session = SDPClass.Attributes;
  // Only the first stream's call rebuilds the session lines. A later plain stream gets no
  // connection line of its own and relies on the session's, so stream 0 has to be transformed as
  // well.
  if (Index == 0) {
    session.clear();
    AddLine(session, "v", "0");
    AddLine(session, kLineO, kSessionOrigin);
    AddLine(session, "s", kSessionName);
    // A secure stream carries its connection line itself, after its other
    // lines.
    if (!secure) AddLine(session, kLineC, kLoopbackConnection);
    AddLine(session, "t", kSessionTime);
    if (!semantic.empty()) AddAttribute(session, kMsidSemantic, semantic, kLineA);
  }
  // A loopback address stands here until SetConnectionIP, which rewrites the lines of session and
  // streams alike, puts another in.
  if (secure) AddLine(stream.Attributes, kLineC, kLoopbackConnection);

  if (secure) {
    // The deletion above took these from every kind of stream; a secure one gets them back from
    // the copy.
    CopyAttribute(source, stream.Attributes, kSSRC, kLineA);
    CopyAttribute(source, stream.Attributes, kSSRCGroup, kLineA);
  }
  CopyAttribute(source, stream.Attributes, kExtMap, kLineA);

  // The first direction of this list that the source has is removed where it still stands and
  // added at the end. This brings it back after an audio offer was cleared, so a stream on hold
  // stays on hold. A source without a direction gets none.
  for (const char* direction : kDirections) {
    if (FindAttribute(source, direction, kLineA) < 0) continue;
    DeleteAttribute(stream.Attributes, direction, kLineA);
    AddAttribute(stream.Attributes, direction, "", kLineA);
    break;
  }
}

}  // namespace gs
