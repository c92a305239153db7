// Unit VcardBufferUnit: the sending account's own business card for the
// "%%vcard " variable, fetched once per message, and the shortening of
// download links through a URL-shortening service.
//
// A card is fetched only for a sender the server has verified: the account
// an authenticated session logged in as. Any other message gets no card, so
// a forged From cannot read an account's card into a reply.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "smtp/SMTPUnitServices.h"

namespace gs {

class TvCard;

inline constexpr const char* kGetMyvCardCommand = "GetMyvCard";
inline constexpr const char* kShortenPath = "/api/shorten";
inline constexpr const char* kShortURLMember = "short_url";
inline constexpr const char* kShortenContentType = "application/x-www-form-urlencoded;charset=utf-8";

namespace VcardBufferUnit {

class TVCardBuffer : public gs::TVCardBuffer {
public:
  // The card of the verified sender: LocalUserEmail when Authenticated,
  // else none (MessageFile and Sender count only when they name that same
  // account).
  TVCardBuffer(const std::string& MessageFile, const std::string& Sender, const std::string& LocalUserEmail,
               bool Authenticated);
  // A buffer over a card already at hand.
  explicit TVCardBuffer(std::unique_ptr<TvCard> Card);
  ~TVCardBuffer() override;

  // The value of the first property FieldStr names ("FN", "TEL#TYPE~work":
  // the first TEL whose TYPE holds "work", case ignored); "" without a card
  // or a match.
  std::string Process(const std::string& FieldStr);
  bool HasCard() const { return FvCard != nullptr; }

private:
  std::mutex FCS;
  std::unique_ptr<TvCard> FvCard;
};

}  // namespace VcardBufferUnit

// A buffer for a message record (what the variable expander keeps in the
// record's VCardBuffer).
std::shared_ptr<gs::TVCardBuffer> CreateVCardBuffer(const std::string& MessageFile, const std::string& Sender,
                                                    const std::string& LocalUserEmail, bool Authenticated);

// The account's card from the groupware service; null when the session or
// the call fails or the reply is no card.
std::unique_ptr<TvCard> FetchOwnVCard(const std::string& Email);

// Percent-encoding of links and of inserted variable values: "-", ".",
// "/", digits, letters and "_" stay, every other byte becomes "%" and two
// upper-case hexadecimal digits.
std::string VariableUrlEncode(const std::string& Value);

// The service's short form of URL; on failure "" with EmptyOnFailure, else
// URL itself. The service is the ShortenerURL setting.
std::string ShortenURL(const std::string& URL, bool EmptyOnFailure);

}  // namespace gs
