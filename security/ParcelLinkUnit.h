// Unit ParcelLinkUnit: the content filter's attachment-link action. The
// attachments of a message are stored as files in a groupware folder of a
// chosen account and the message carries download links in their place: a
// text at the top of its text parts (security/ParcelLinkTemplates.h), an
// optional footer and one link header per attachment.
//
// The message changes only when every selected attachment was stored; when
// one fails, those already stored for it are deleted from the groupware
// again and the message keeps all its attachments.
//
// A link header already on an attachment's part (written by the server's
// own components) is trusted only when its hash is the HMAC-SHA-256 of the
// value under the link secret, and, for a stored file, when the file lies
// below the groupware's attachment folder; it is then copied, never moved.
// Mail from outside cannot bring such headers: they are dropped from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/VclBase.h"
#include "security/ContentFilterUnitTypes.h"

namespace gs {

struct TSMTPConnection;
class TMailStructure;
class TMailParserAttachments;

inline constexpr const char* kParcelLinkHeader = "X-Tarnvek-ParcelLink: ";
inline constexpr const char* kDefaultParcelLinkFolder = "Files";
inline constexpr const char* kParcelLinkKeptTypes =
    "application/x-pkcs7-signature;application/x-pkcs7-mime;application/pkcs7-signature;application/pkcs7-mime;"
    "text/calendar";

// Result codes of the action.
inline constexpr int32_t kParcelLinkOK = 0;
inline constexpr int32_t kParcelLinkGroupwareError9 = 1;
inline constexpr int32_t kParcelLinkFailed = 2;
inline constexpr int32_t kParcelLinkSwitchedOff = 3;
inline constexpr int32_t kParcelLinkSigned = 4;
inline constexpr int32_t kParcelLinkNoAttachments = 5;
inline constexpr int32_t kParcelLinkNothingToStore = 6;
inline constexpr int32_t kParcelLinkGroupwareError8 = 7;

// The parameters of a link header on an attachment's part (RFC 2047 words
// decoded).
struct TParcelLinkHeader {
  std::string Path, Hash, Copy, URL, Size, CID, ZipID;
};
TParcelLinkHeader ReadParcelLinkHeader(const std::string& Value);

// The hash of a link header's value: HMAC-SHA-256 under Secret, lowercase
// hex.
std::string ParcelLinkHash(const std::string& Secret, const std::string& Value);
// Hash belongs to Value: the HMAC, or with LegacyMD5 also the MD5 of Secret
// and Value the server wrote before; compared in constant time. Never for
// an empty secret.
bool ParcelLinkHashValid(const std::string& Secret, const std::string& Value, const std::string& Hash, bool LegacyMD5);

// The value of a link header on the message's top part: size, name and url;
// All adds the ZIP link's fourth parameter.
std::string FormatParcelLinkHeader(int64_t Size, const std::string& Name, const std::string& URL, bool All);

// What the action keeps for one attachment.
class TAttachmentData : public TObject {
public:
  std::string URL;         // the download link
  std::string ParcelLink;  // the link header found on the part
  bool Copy = false;       // the source file is copied, not moved
  std::string Ex;          // event id "/" attachment id in the groupware
  std::string ContentID;
  bool Stored = false;     // stored by this run (deleted again on failure)
};

// One run of the action over a message.
struct TParcelLinkState {
  TParcelLinkState();
  ~TParcelLinkState();
  TSMTPConnection* Connection = nullptr;
  TContentFilterParcelLink Settings;
  TMailStructure* Mail = nullptr;  // owned
  std::unique_ptr<TMailParserAttachments> Attachments;
  std::string TempFolder;          // ends with "/"
  bool FromOutside = false;        // link headers of the parts are not read
  std::string ZipLink, ZipName, ZipEx;
  int64_t ZipTotal = 0;
};

// The link through the shortening service when the switch is on.
void ShortenLinkURL(std::string& URL);

// Drops the parts kept in the message (signatures, calendar parts, parts
// with a Content-ID, the top part) from the list and extracts the others
// into the temporary folder, removing them from the message. False when
// none is left.
bool SelectParcelLinkAttachments(TParcelLinkState& State);

// The groupware work of one session: every attachment stored (or its valid
// link header reused), or with ZipOnly the ZIP link made. Code gets 1 or 7
// for the groupware's errors 9 and 8, else 2 on failure.
bool StoreParcelLinkAttachments(TParcelLinkState& State, bool ZipOnly, int32_t& Code);

// The text of one template setting ("plain;html"): Footer picks the footer's
// default, HTML the second file.
std::string BuildParcelLinkText(TParcelLinkState& State, const std::string& Spec, bool Footer, bool HTML);

// The four texts into the text parts (unless the one recipient forwards to
// SMS) and the link headers onto the top part.
void InsertParcelLinkTexts(TParcelLinkState& State);

// The action on the connection's message file. DotStuffed: the file holds
// SMTP data with leading dots doubled. Code (may be null) gets the result
// code. The file is replaced only on success.
bool ParcelLinkMessage(TSMTPConnection& Connection, const TContentFilterParcelLink& Settings, int32_t* Code,
                       bool DotStuffed);

}  // namespace gs
