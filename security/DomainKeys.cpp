#include "security/DomainKeys.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "Components/Lib/Base64.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "crypto/SecretBytes.h"
#include "crypto/FGInt.h"
#include "crypto/FGIntRSA.h"
#include "crypto/MD5.h"
#include "crypto/RSAUnit.h"
#include "mime/MimeUnitFiles.h"

namespace gs {

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr const char* kCanonNames[] = {"relaxed", "simple", "nofws", "simple-http"};
// DER of the SHA-256 DigestInfo up to the digest (OID 2.16.840.1.101.3.4.2.1, NULL parameter).
constexpr unsigned char kSHA256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr size_t kSHA256Size = 32;
constexpr const char* kBeginArmour = "-----BEGIN RSA PRIVATE KEY-----";
constexpr const char* kEndArmour = "-----END RSA PRIVATE KEY-----";
// Spare extension of a message file that has none.
constexpr const char* kSignedFileExtension = ".tmp";

bool IsTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void TrimTrailingBlanks(std::string& s) {
  size_t end = s.size();
  while (end > 0 && IsTrailingBlank(s[end - 1])) --end;
  s.resize(end);
}

std::string WithoutCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

// One body line (without its line break) appended in canonical form.
void AppendBodyLine(TCanonMethod method, std::string_view line, std::string& out) {
  if (method == cmSimple || method == cmSimpleHTTP) {
    out.append(line).append(kCRLF);
    return;
  }
  const size_t start = out.size();
  bool space = false;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && method == cmRelaxed) out += ' ';
    space = false;
    out += c;
  }
  size_t end = out.size();
  while (end > start && IsTrailingBlank(out[end - 1])) --end;
  out.resize(end);
  out.append(kCRLF);
}

std::string ExtensionOf(const std::string& fileName) {
  const size_t slash = fileName.find_last_of("/\\");
  const size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return fileName.substr(dot);
}

}  // namespace

std::string DKIMKeyTextOnLines(const std::string& key) {
  const size_t begin = key.find(kBeginArmour);
  if (begin == std::string::npos) return key;
  std::string out = key;
  const size_t afterBegin = begin + std::string_view(kBeginArmour).size();
  if (afterBegin < out.size() && out[afterBegin] != '\n' && out[afterBegin] != '\r') out.insert(afterBegin, "\n");
  const size_t end = out.find(kEndArmour, afterBegin);
  if (end != std::string::npos && end > 0 && out[end - 1] != '\n') out.insert(end, "\n");
  return out;
}

namespace {

// The raw occurrences in ReadHeaderValue's raw form split at each line that
// is no continuation.
std::vector<std::string> SplitOccurrences(const std::string& raw) {
  std::vector<std::string> occurrences;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t lf = raw.find('\n', pos);
    const size_t next = lf == std::string::npos ? raw.size() : lf + 1;
    const bool continuation = raw[pos] == ' ' || raw[pos] == '\t';
    if (continuation && !occurrences.empty()) occurrences.back().append(raw, pos, next - pos);
    else occurrences.emplace_back(raw, pos, next - pos);
    pos = next;
  }
  return occurrences;
}

struct TFileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string DKIMCanonName(TCanonMethod Method) {
  return Method <= cmSimpleHTTP ? kCanonNames[Method] : std::string();
}

std::string DKIMCanonicalizeLine(TCanonMethod Method, const std::string& Text, bool AsHeader) {
  if (Method == cmSimple || Method == cmSimpleHTTP) return Text;
  if (!AsHeader) {
    std::string out;
    std::string_view line(Text);
    AppendBodyLine(Method, line, out);
    return out;
  }
  std::string s = Text;
  for (char& c : s)
    if (c == '\t') c = ' ';
  if (Method == cmNoFws) {
    const size_t lf = s.find('\n');
    if (lf != std::string::npos && lf + 1 != s.size()) s = WithoutCRLF(s);
    std::string out;
    for (char c : s)
      if (c != ' ') out += c;
    TrimTrailingBlanks(out);
    return out.append(kCRLF);
  }
  s = WithoutCRLF(s);
  std::string field;
  const size_t colon = s.find(':');
  size_t rest = 0;
  if (colon != std::string::npos) {
    for (size_t i = 0; i < colon; ++i)
      if (s[i] != ' ') field += LowerAscii(s[i]);
    field += ':';
    rest = colon + 1;
  }
  while (rest < s.size() && s[rest] == ' ') ++rest;
  bool space = false;
  for (size_t i = rest; i < s.size(); ++i) {
    if (s[i] == ' ') {
      space = true;
      continue;
    }
    if (space) field += ' ';
    space = false;
    field += s[i];
  }
  TrimTrailingBlanks(field);
  return field.append(kCRLF);
}

void DKIMAddSignedHeader(TCanonMethod Method, const std::vector<std::string>& Occurrences, const std::string& Name,
                         int32_t Taken, std::string& Headers, std::string& HList) {
  if (Occurrences.empty()) return;
  HList += ":" + Name;
  const int64_t index = static_cast<int64_t>(Occurrences.size()) - 1 - Taken;
  if (index >= 0) Headers += DKIMCanonicalizeLine(Method, Occurrences[static_cast<size_t>(index)], true);
}

bool DKIMCanonicalizeMessage(const std::string& FileName, TCanonMethod Method, const std::string& Names,
                             std::string& Headers, std::string& Body, std::string& HList) {
  Headers.clear();
  Body.clear();
  HList.clear();
  std::unique_ptr<FILE, TFileCloser> file(std::fopen(FileName.c_str(), "rb"));
  if (!file) return false;

  std::map<std::string, int32_t> taken;
  size_t start = 0;
  while (start <= Names.size()) {
    size_t colon = Names.find(':', start);
    if (colon == std::string::npos) colon = Names.size();
    const std::string name = Trim(std::string_view(Names).substr(start, colon - start));
    start = colon + 1;
    if (name.empty()) continue;
    bool found = false;
    const std::string raw = ReadHeaderValue(FileName, name + ":", found, rhRaw, std::string(), std::string());
    if (!found) continue;
    int32_t& count = taken[LowerCaseAscii(name)];
    DKIMAddSignedHeader(Method, SplitOccurrences(raw), name, count, Headers, HList);
    ++count;
  }
  Headers.append(kCRLF);

  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t got;
  bool inBody = false, anyLine = false;
  size_t pendingEmpty = 0;
  std::string line;
  while ((got = getline(&buffer, &capacity, file.get())) >= 0) {
    std::string_view text(buffer, static_cast<size_t>(got));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!inBody) {
      inBody = text.empty();
      continue;
    }
    if (!text.empty() && text.front() == '.') text.remove_prefix(1);
    anyLine = true;
    line.clear();
    AppendBodyLine(Method, text, line);
    if (line.size() == kCRLF.size()) {
      ++pendingEmpty;
      continue;
    }
    for (; pendingEmpty > 0; --pendingEmpty) Body.append(kCRLF);
    Body += line;
  }
  std::free(buffer);
  if (Body.empty() && anyLine) Body = kCRLF;

  if (Method == cmSimple && Body.empty()) Body = kCRLF;
  if (Method == cmRelaxed) {
    if (Body == kCRLF) Body.clear();
    else if (Body.size() == 1 || (!Body.empty() && !Body.ends_with(kCRLF))) Body.append(kCRLF);
  }
  return true;
}

std::string DKIMBodyHash(const std::string& Body) { return Base64EncodeStr(SHA256String(Body, false)); }

std::string TrimTrailingLineBreaks(const std::string& Text) {
  size_t end = Text.size();
  while (end > 0 && (Text[end - 1] == '\r' || Text[end - 1] == '\n')) --end;
  return Text.substr(0, end);
}

std::string PKCS1DigestInfoEncode(const std::string& Digest, size_t ModulusBytes) {
  const size_t infoSize = sizeof(kSHA256DigestInfo) + kSHA256Size;
  // At least eight padding bytes (RFC 3447, 9.2).
  if (Digest.size() != kSHA256Size || ModulusBytes < infoSize + 11) return std::string();
  std::string em;
  em.reserve(ModulusBytes - 1);
  em += '\x01';
  em.append(ModulusBytes - infoSize - 3, '\xFF');
  em += '\0';
  em.append(reinterpret_cast<const char*>(kSHA256DigestInfo), sizeof(kSHA256DigestInfo));
  em += Digest;
  return em;
}

std::string DKIMRSASign(const std::string& Input, const std::string& PrivateKey) {
  std::string keyText = DKIMKeyTextOnLines(PrivateKey);
  TRSAKey key;
  const bool loaded = RSALoadPrivateKey(keyText, key, true, true);
  WipeString(keyText);
  std::string signature;
  if (loaded && !BigIntIsEmpty(key.d)) {
    std::string modulus = BigIntToBytes(key.n);
    size_t lead = 0;
    while (lead < modulus.size() && modulus[lead] == '\0') ++lead;
    const size_t k = modulus.size() - lead;
    const std::string em = PKCS1DigestInfoEncode(SHA256String(Input, false), k);
    if (!em.empty()) {
      RSAPrivateOperation(em, key, signature);
      // A signature is exactly as long as the modulus (RFC 3447 I2OSP).
      if (signature.size() < k) signature.insert(0, k - signature.size(), '\0');
    }
  }
  RSAClearKey(key);
  return signature.empty() ? std::string() : Base64EncodeStr(signature);
}

std::string DKIMHeaderValue(int64_t T, int64_t X, const std::string& Selector, const std::string& Domain,
                            TCanonMethod Method, const std::string& BodyHash, const std::string& HValue,
                            const std::string& B) {
  const std::string canon = DKIMCanonName(Method);
  return "a=rsa-sha256; t=" + std::to_string(T) + "; x=" + std::to_string(X) + "; s=" + Selector + "; d=" + Domain +
         "; c=" + canon + "/" + canon + "; v=1; bh=" + BodyHash + "; h=" + HValue + ";\r\n   b=" + B;
}

std::string DKIMSign(const std::string& FileName, const std::string& Selector, const std::string& Domain,
                     const std::string& PrivateKey, TCanonMethod Method, int64_t Now) {
  std::string headers, body, hList;
  if (!DKIMCanonicalizeMessage(FileName, Method, kDKIMDefaultHeaders, headers, body, hList)) return std::string();
  const std::string h = hList.empty() ? hList : hList.substr(1);
  const std::string bh = DKIMBodyHash(body);
  const int64_t x = Now + kDKIMSignatureLifetime;
  const std::string unsignedHeader =
      std::string(kDKIMSignatureHeader) + DKIMHeaderValue(Now, x, Selector, Domain, Method, bh, h, "") + "\r\n";
  std::string input = headers.substr(0, headers.size() - kCRLF.size());
  input += TrimTrailingLineBreaks(DKIMCanonicalizeLine(Method, unsignedHeader, true));
  const std::string b = DKIMRSASign(input, PrivateKey);
  if (b.empty()) return std::string();
  std::string extension = ExtensionOf(FileName);
  if (extension.empty()) extension = kSignedFileExtension;
  return AddFileHeader(FileName, kDKIMSignatureHeader, DKIMHeaderValue(Now, x, Selector, Domain, Method, bh, h, b),
                       FileName + extension, true);
}

}  // namespace gs
