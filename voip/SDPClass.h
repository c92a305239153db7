// Unit SDPClass: the session description of a SIP message as a flat list of
// lines. A line is kept as its one-letter type and the untouched text after
// "=", matched by type and by the name in front of the value's first ":";
// nothing else of the grammar is parsed, so a description written back
// holds the same lines in the same order. Deleted lines stay in place (an
// empty type) so that indexes taken before a delete still hold; they are
// skipped when text is produced.
//
// The reader is bounded: a body of more lines or media streams than the
// settings allow (SDPMaxLines, SDPMaxStreams) is refused whole, so that a
// forged body cannot make the model hold more than a real offer would.
//
// Also here: the rules that turn a browser's media description (ICE, DTLS,
// SRTP) into plain RTP/AVP and back, and putting a body into a message.
// An object is used by one thread at a time; the static operations keep no
// state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gs {

// One line; an empty Attribute marks a deleted line.
struct TSDPAttribute {
  std::string Attribute;
  std::string Value;
};
using TSDPAttributes = std::vector<TSDPAttribute>;

// One m= line with the lines after it.
struct TSDPMediaStream {
  std::string Type_;
  std::string Port;  // as written: may carry "/" and a port count
  std::string Transport;
  std::string List;  // the format list, trimmed
  TSDPAttributes Attributes;
};
using TSDPMediaStreams = std::vector<TSDPMediaStream>;

inline constexpr const char* kSDPContentType = "application/sdp";

class TSDPClass {
public:
  // The bounds come from the SIP settings in force when the object is made.
  TSDPClass();

  TSDPAttributes Attributes;  // the session-level lines
  TSDPMediaStreams Media;
  int32_t MaxLines;
  int32_t MaxStreams;
  // Set by Put when the text was over a bound (and so not parsed).
  bool Overflow = false;

  // The first Content-Type (compact form included), trimmed and lowered, is
  // "application/sdp".
  static bool IsSDPInSIP(const std::string& SIP);
  // False when the type is not SDP (unless skipped), the message has no
  // blank line, or the body gives no session-level line.
  bool PutFromSIP(const std::string& SIP, bool SkipSDPCheck = false);
  // The object as the message's body, with one Content-Length of its bytes
  // at the end of the header block. Unchanged when the object gives no text
  // or the message has no blank line.
  void GetToSIP(std::string& SIP) const;
  // True when at least one session-level line remains.
  bool Put(const std::string& SDP);
  std::string Get() const;

  // Lines of text split at line feeds, trimmed; lines without a type or a
  // value dropped.
  static TSDPAttributes GetAttributes(const std::string& SDP);
  static std::string SetAttributes(const TSDPAttributes& Attrs);
  // Moves every m= line and the lines after it into Media; True when there
  // was an m= line.
  bool GetMediaStreams(TSDPAttributes& Attributes);
  static std::string SetMediaStreams(const TSDPMediaStreams& Streams);

  // The third word of the first c= line (of Attributes when given, else of
  // the session and then of the streams in order).
  std::string GetConnectionIP(const TSDPAttributes* Attributes = nullptr) const;
  // Rewrites the address of every c=, o= and a=rtcp line.
  void SetConnectionIP(const std::string& IP);
  static uint16_t GetMediaPort(const TSDPMediaStream& Media);
  // The m= port (a port count dropped) and the a=rtcp port.
  static void SetMediaPort(TSDPMediaStream& Media, uint16_t Port);

  static bool IsAttribute(const TSDPAttribute& Attribute, const std::string& Item, const std::string& Attrib);
  // Index of the first match whose value also holds one of Filter's
  // ";"-separated pieces (when Filter is given); -1 when none.
  static intptr_t FindAttribute(const TSDPAttributes& Attributes, const std::string& Item, const std::string& Attrib,
                                const std::string& Filter = std::string());
  static std::string FindAttributeValue(const TSDPAttributes& Attributes, const std::string& Item,
                                        const std::string& Attrib, const std::string& Filter = std::string(),
                                        const std::string& Capability = std::string());
  std::string FindMediaAttributeValue(const TSDPMediaStream& Media, const std::string& Item,
                                      const std::string& Attrib, const std::string& Filter = std::string(),
                                      const std::string& Capability = std::string()) const;
  static intptr_t AddAttribute(TSDPAttributes& Attributes, const std::string& Item, const std::string& Value,
                               const std::string& Attrib);
  static bool DeleteAttribute(TSDPAttributes& Attributes, const std::string& Item, const std::string& Attrib);
  static bool CopyAttribute(const TSDPAttributes& Source, TSDPAttributes& Dest, const std::string& Item,
                            const std::string& Attrib);
  intptr_t FindMedia(const std::string& StreamType) const;
  bool FindPayload(const std::string& Payload, const TSDPMediaStream& Stream) const;
  // The payload type a message's offer gives the codec (Payload a piece of
  // the rtpmap value, " VP8/"); -1 when none.
  static int32_t GetSDPPayloadValue(const std::string& SDP, const std::string& MediaType, const std::string& Payload);
  // An index at or past the end removes the last stream.
  void RemoveMedia(int32_t Index);
  void Assign(const TSDPClass& Obj);
  // Anything but plain "RTP/AVP" and "RTP/AVPF".
  static bool IsSRTP(const std::string& Transport);
  static void AddSDPToSIP(std::string& Data, const std::string& SDP, bool Append);
  // Rewrites stream Index of SDPClass for Transport: the browser-only lines
  // go, and the session and the stream get what the other side expects.
  // An index outside the streams changes nothing.
  static void TransformMediaTransport(const std::string& Transport, TSDPClass& SDPClass, intptr_t Index,
                                      bool Response);
};

// 1-based position of the first body byte (after the first CR LF CR LF, else
// after the first LF LF); 0 when there is no blank line.
int32_t GetSIPBodyOffset(const std::string& Message);

}  // namespace gs
