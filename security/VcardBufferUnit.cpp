/*
 * Fetches one account's card over a groupware session, answers property queries against it, and
 * trades long links for short ones over HTTP. The card is fetched at most once, while the buffer
 * is constructed, and later queries read only that stored copy under a mutex. A refused session, a
 * failed call or an unusable reply ends as a null card, an empty string or the unshortened link,
 * so callers test the value they get back. The percent-encoder also prepares the link for the
 * shortening request.
 */
#include "security/VcardBufferUnit.h"

#include <atomic>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/JSONUnit.h"
#include "Components/Lib/StringUnit.h"
#include "mime/MimeUnit.h"
#include "net/HTTPUnit.h"
#include "net/ServiceCommand.h"
#include "security/ContentSecuritySettings.h"
#include "smtp/SMTPUnit.h"
#include "versit/VersitUnitCard.h"

namespace gs {

namespace {

constexpr const char* kLogoutCommand = "LogoutUser";
constexpr const char* kPlainShortenerLog = "URL shortening service reached without TLS: ";

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  return s;
}

bool ContainsNoCase(const std::string& text, const std::string& part) {
  return LowerCaseAscii(text).find(LowerCaseAscii(part)) != std::string::npos;
}

}  // namespace

std::string VariableUrlEncode(const std::string& Value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Value.size() * 3);
  // The unsigned type keeps both table indexes within 0 to 15. Byte 0xE9 gives 14 and 9, so "%E9",
  // where a signed char would shift to a negative index. A space becomes "%20", not "+".
  for (unsigned char c : Value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '/' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace VcardBufferUnit {

TVCardBuffer::TVCardBuffer(const std::string& MessageFile, const std::string& Sender,
                           const std::string& LocalUserEmail, bool Authenticated) {
  // Whatever the From header or the envelope sender claim, only the
  // account the session proved is looked up.
  (void)MessageFile;
  (void)Sender;
  const std::string own = ExtractAddress(LocalUserEmail, true);
  // Without a proven session or an address no groupware call is made; the card stays null and
  // Process answers with an empty string.
  if (Authenticated && !own.empty()) FvCard = FetchOwnVCard(own);
}

TVCardBuffer::TVCardBuffer(std::unique_ptr<TvCard> Card) : FvCard(std::move(Card)) {}

// Defined here because the header only forward-declares TvCard, and destroying the unique_ptr
// needs the complete type.
TVCardBuffer::~TVCardBuffer() = default;

// The lock covers the whole query, since the item pointers point into the card; the answer is
// returned as a copy and outlives the lock.
std::string TVCardBuffer::Process(const std::string& FieldStr) {
  std::lock_guard<std::mutex> guard(FCS);
  if (!FvCard) return std::string();
  const size_t hash = FieldStr.find('#');
  // Without "#" the length is npos and the whole text is the name. "tel#TYPE~work" splits into
  // "TEL", "TYPE" and "work"; only the property name is trimmed and upper-cased, so the attribute
  // name must match exactly.
  const std::string name = Upper(Trim(FieldStr.substr(0, hash)));
  std::string attributeName, attributeText;
  if (hash != std::string::npos) {
    const std::string rest = FieldStr.substr(hash + 1);
    const size_t tilde = rest.find('~');
    attributeName = rest.substr(0, tilde);
    if (tilde != std::string::npos) attributeText = rest.substr(tilde + 1);
  }
  if (name.empty()) return std::string();
  // An incomplete filter such as "TEL#TYPE" counts as no filter and gives the first TEL whatever
  // its attributes.
  if (attributeName.empty() || attributeText.empty()) {
    PVersitItem item = FvCard->FindItem(name);
    return item ? item->Value : std::string();
  }
  std::vector<PVersitItem> items;
  FvCard->FindItems(name, items);
  for (PVersitItem item : items)
    for (const TVersitAttribute& a : item->Attributes)
      if (a.Name == attributeName && ContainsNoCase(a.Value, attributeText)) return item->Value;
  return std::string();
}

}  // namespace VcardBufferUnit

std::shared_ptr<gs::TVCardBuffer> CreateVCardBuffer(const std::string& MessageFile, const std::string& Sender,
                                                    const std::string& LocalUserEmail, bool Authenticated) {
  return std::make_shared<VcardBufferUnit::TVCardBuffer>(MessageFile, Sender, LocalUserEmail, Authenticated);
}

std::unique_ptr<TvCard> FetchOwnVCard(const std::string& Email) {
  std::string session, groupSession;
  if (!SMTPGroupware().OpenGroupwareSession(Email, session, groupSession)) return nullptr;
  std::string reply;
  // The outcome is only stored here and tested after the logout, so that a failed call still ends
  // the session.
  const bool called = CallGroupWareCommand(reply, kGetMyvCardCommand, groupSession, std::string(), std::string(),
                                           std::string(), std::string(), SMTPEngineSettings().GroupwareTimeout, nullptr);
  std::string ignored;
  CallGroupWareCommand(ignored, kLogoutCommand, session, std::string(), std::string(), std::string(), std::string(),
                       SMTPEngineSettings().GroupwareTimeout, nullptr);
  if (!called || reply.empty()) return nullptr;
  auto card = std::make_unique<TvCard>();
  if (!card->SetVersit(reply)) return nullptr;
  return card;
}

std::string ShortenURL(const std::string& URL, bool EmptyOnFailure) {
  const TContentSecuritySettings& settings = ContentSecuritySettings();
  std::string result;
  // Trailing slashes go because kShortenPath starts with one; otherwise the request path would
  // begin with "//".
  std::string service = settings.ShortenerURL;
  while (!service.empty() && service.back() == '/') service.pop_back();
  if (!service.empty()) {
    if (StartsWithStr(service, "http:", false)) {
      // The exchange lets one caller in the process log this, even when several threads arrive
      // together.
      static std::atomic<bool> logged{false};
      if (!logged.exchange(true)) LogError(kPlainShortenerLog + service);
    }
    // Encoding keeps a "&" or "=" inside the link from being read as a form separator: "a&b" is
    // sent as "a%26b".
    const std::string body = "url=" + VariableUrlEncode(URL) + "&security_token";
    std::string headers = "Content-Length:" + std::to_string(body.size()) + "\r\nContent-Type: " +
                          kShortenContentType + "\r\n";
    TDownloadURLInfo info;
    info.CAFile = settings.ShortenerCAFile;
    int32_t error = 0;
    std::string response;
    // Exceptions are swallowed so that the cleanup of info below runs on every path and a failed
    // download looks like an empty response.
    try {
      response = DownloadURLToString(service + kShortenPath, false, "POST\n" + body, headers, 0, std::string(), &info,
                                     true, &error, false, 0);
    } catch (...) {
      response.clear();
    }
    CloseDownloadURLInfo(info);
    if (!response.empty()) {
      try {
        std::unique_ptr<TjxJSONbase> json = TjxJSON::ParseText(response);
        if (json && json->SelfType() == jsObject) {
          TjxJSONbase* member = json->Field(TjxVariant(UTF8ToWide(kShortURLMember)));
          if (member && member != json.get() && member->SelfType() == jsString)
            result = WideToUTF8BMP(static_cast<TjxJSONstring*>(member)->AsWide());
        }
      } catch (...) {
        result.clear();
      }
    }
  }
  // Every failure arrives here with an empty result: no service configured, no response, text that
  // does not parse, or a short link that is missing, empty or not a string.
  if (result.empty() && !EmptyOnFailure) result = URL;
  return result;
}

}  // namespace gs
