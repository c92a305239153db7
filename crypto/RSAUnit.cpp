#include "crypto/RSAUnit.h"

#include "Components/Lib/Base64.h"
#include "crypto/CryptoBits.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/StringUnit.h"

namespace gs {

namespace {

const char kBeginMarker[] = "-----BEGIN RSA PRIVATE KEY-----";
const char kEndMarker[] = "-----END RSA PRIVATE KEY-----";

// Wipes the text it holds when it goes out of scope.
struct TSecretText {
  std::string S;
  ~TSecretText() { cryptobits::SecureZero(S.data(), S.size()); }
};

// The Base64 between the armour lines, or empty when they are not both there.
std::string PemBody(const std::string& text) {
  const size_t begin = text.find(kBeginMarker);
  if (begin == std::string::npos) return "";
  const size_t lineEnd = text.find('\n', begin + sizeof(kBeginMarker) - 1);
  if (lineEnd == std::string::npos) return "";
  const size_t end = text.find(kEndMarker, lineEnd);
  if (end == std::string::npos) return "";
  const size_t lastLineEnd = text.rfind('\n', end);
  return Trim(std::string_view(text).substr(lineEnd, lastLineEnd - lineEnd));
}

// One DER item header at pos: tag byte and length. False when the header
// runs past the data, or the content does and the caller wants the content.
bool ReadHeader(const std::string& der, size_t& pos, size_t& len, bool wantContent = true) {
  if (pos + 2 > der.size()) return false;
  ++pos;  // tag
  const uint8_t first = static_cast<uint8_t>(der[pos++]);
  len = first;
  if (first & 0x80) {
    const unsigned count = first & 0x7F;
    if (count > sizeof(uint32_t) || pos + count > der.size()) return false;
    len = 0;
    for (unsigned i = 0; i < count; ++i) len = (len << 8) | static_cast<uint8_t>(der[pos++]);
  }
  return !wantContent || len <= der.size() - pos;
}

}  // namespace

bool RSAClearKey(TRSAKey& key) {
  for (TFGInt* f : {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qp}) BigIntRelease(*f);
  key.Bits = 0;
  return true;
}

bool RSALoadPrivateKey(const std::string& keyText, TRSAKey& key, bool keyIsText, bool acceptBare) {
  RSAClearKey(key);
  TSecretText text{keyIsText ? keyText : LoadFileToString(keyText, false, false, false)};
  if (text.S.empty()) return false;
  {
    TSecretText body{PemBody(text.S)};
    if (!body.S.empty()) {
      std::swap(text.S, body.S);
    } else if (!acceptBare) {
      return false;
    }
  }
  const TSecretText der{Base64DecodeStr(text.S)};
  size_t pos = 0, len = 0;
  // The outer SEQUENCE, stepped into (a cut-off key still gives its first
  // items); then the version, skipped.
  if (!ReadHeader(der.S, pos, len, false)) return false;
  if (ReadHeader(der.S, pos, len)) {
    pos += len;
    for (TFGInt* f : {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qp}) {
      if (!ReadHeader(der.S, pos, len)) break;
      if (len > 0) {
        const TSecretText item{der.S.substr(pos, len)};
        BigIntFromBytes(item.S, *f);
      }
      if (f == &key.n) key.Bits = static_cast<int32_t>(len / 8 * 64);
      pos += len;
    }
  }
  return !BigIntIsEmpty(key.n);
}

}  // namespace gs
