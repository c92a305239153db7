/*
 * Keeps a domain's signing settings in a five-line text file and uses them to sign outgoing
 * message files. Signing goes from the sender's address to its local domain, then to that domain's
 * settings file, then through a trial load of the key before the message file is changed. The
 * signed copy takes the place of the original, and the caller's file name is changed to match. The
 * register of reported key files exists between InitializeDomainKeysUnit and
 * FinalizeDomainKeysUnit; outside that span keys still load, but open file modes go unreported.
 */
#include "security/DomainKeysUnit.h"

#include <sys/stat.h>

#include <charconv>
#include <mutex>
#include <set>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/DomainUnit.h"
#include "crypto/SecretBytes.h"
#include "crypto/RSAUnit.h"
#include "mime/MimeUnitAddress.h"
#include "platform/SafeSave.h"
#include "runtime/CommandUnit.h"
#include "smtp/SMTPUnit.h"

namespace gs {

namespace {

constexpr const char* kDKIMLogSource = "DKIM";
constexpr const char* kOpenKeyFileText = "DKIM key file can be read by other users (should be 0600): ";
constexpr const char* kUnusableKeyText = "DKIM key of the domain cannot be loaded, message sent unsigned: ";
constexpr const char* kBadMethodText = "DKIM canonicalisation in the key file is not 0 to 3, message sent unsigned: ";
constexpr size_t kKeyLineWidth = 255;

struct TReported {
  std::mutex Lock;
  std::set<std::string> Files;
};
constinit TReported* gReported = nullptr;

void LogOnce(const std::string& fileName) {
  if (!gReported) return;
  {
    // The insert tells whether the name was new, so test and registration are one step under the
    // lock. The lock is released before the log is written.
    std::lock_guard<std::mutex> guard(gReported->Lock);
    if (!gReported->Files.insert(fileName).second) return;
  }
  WriteLog(ltError, kDKIMLogSource, kOpenKeyFileText + fileName, 1, 0);
}

// The whole trimmed text must be a number: "2" gives 2, while "2x", "+2", an empty line or a value
// too large for 32 bits gives 0. On the first line of a key file 0 means inactive, on the fourth
// it means cmRelaxed.
int32_t IntOrZero(const std::string& text) {
  const std::string t = Trim(text);
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  return ec == std::errc() && end == t.data() + t.size() ? value : 0;
}

std::string KeyLine(std::string s) {
  if (s.size() > kKeyLineWidth) s.resize(kKeyLineWidth);
  return s;
}

// The "s" tag of a signature header's value ("tag=value" items split at
// ";", a value possibly in double quotes).
std::string SelectorTag(const std::string& value) {
  // For "v=1; s=mail; d=a" the items are "v=1" and then "s=mail", which returns "mail". start
  // moves past the semicolon before the tag is tested, so continue goes on to the next item; after
  // the last item it lies beyond the text and ends the loop.
  size_t start = 0;
  while (start <= value.size()) {
    size_t semi = value.find(';', start);
    if (semi == std::string::npos) semi = value.size();
    const std::string item = Trim(std::string_view(value).substr(start, semi - start));
    start = semi + 1;
    const size_t eq = item.find('=');
    if (eq == std::string::npos || Trim(std::string_view(item).substr(0, eq)) != "s") continue;
    std::string tag = Trim(std::string_view(item).substr(eq + 1));
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    return tag;
  }
  return std::string();
}

}  // namespace

bool LoadDomainKey(const std::string& FileName, TDomainKey& Key) {
  // Reset first, so that a failed load leaves an inactive key and not the caller's earlier values.
  Key = TDomainKey();
  struct stat st {};
  if (::stat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string text = LoadFileToString(FileName, false, false, false);
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) LogOnce(FileName);
  std::string lines[5];
  size_t pos = 0;
  for (std::string& line : lines) {
    if (pos >= text.size()) break;
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    line = text.substr(pos, lf - pos);
    // Lines may end in CR LF or in LF alone.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = lf + 1;
  }
  Key.Active = IntOrZero(lines[0]) != 0;
  Key.Selector = KeyLine(lines[1]);
  Key.Domain = KeyLine(lines[2]);
  Key.Method = IntOrZero(lines[3]);
  // The key is not cut to kKeyLineWidth as the selector and domain are, since a private key on one
  // line is longer than that.
  Key.PrivateKey = std::move(lines[4]);
  WipeString(text);
  return true;
}

bool SaveDomainKey(const std::string& FileName, const TDomainKey& Key) {
  std::string text = std::string(Key.Active ? "1" : "0") + "\r\n" + Key.Selector + "\r\n" + Key.Domain + "\r\n" +
                     std::to_string(Key.Method) + "\r\n";
  // The key takes one line, its armour included.
  for (char c : Key.PrivateKey)
    if (c != '\r' && c != '\n') text += c;
  text += "\r\n";
  // The mode is narrowed before the first byte is written, so the key is not on disk under a wider
  // one. When fchmod fails, nothing is written.
  const bool saved = SaveFileSafelyWith(FileName, kSafeSaveSuffix, [&](int fd) {
    return ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && WriteWholeFd(fd, text.data(), text.size());
  });
  WipeString(text);
  return saved;
}

std::string DomainKeyFileName(const std::string& Domain) {
  if (!IsDomainFolderName(Domain)) return std::string();
  std::string folder = ServerSettings().ConfigPath;
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
  return folder + Domain + "/" + kDomainKeyFile;
}

bool DKIMSignMessageFile(std::string& FileName) {
  std::string sender = GetFileHeader(FileName, "Sender: ");
  if (sender.empty()) sender = GetFileHeader(FileName, "From: ");
  const std::string address = ExtractAddress(sender, true);
  if (address.empty()) return false;
  std::string domain = GetAddressDomain(address);
  if (domain.empty() || !IsLocalDomain(domain)) return false;
  // The key file is looked up under the domain an alias stands for, in lower case, so aliases
  // share one key.
  domain = LowerCaseAscii(ResolveDomainAlias(domain));

  TDomainKey key;
  const std::string keyFile = DomainKeyFileName(domain);
  if (keyFile.empty() || !LoadDomainKey(keyFile, key) || !key.Active) return false;
  bool usable = key.Method >= cmRelaxed && key.Method <= cmSimpleHTTP;
  if (!usable) {
    WriteLog(ltError, kDKIMLogSource, kBadMethodText + domain, 1, 0);
  } else {
    // The key is loaded once as a trial, before an existing signature is removed below, so a bad
    // key leaves the message as it was. A key without its private exponent d, such as a public
    // one, counts as unusable.
    TRSAKey probe;
    usable = RSALoadPrivateKey(DKIMKeyTextOnLines(key.PrivateKey), probe, true, true) && !BigIntIsEmpty(probe.d);
    RSAClearKey(probe);
    if (!usable) WriteLog(ltError, kDKIMLogSource, kUnusableKeyText + domain, 1, 0);
  }
  if (!usable) {
    WipeString(key.PrivateKey);
    return false;
  }

  // A signature made under another selector stays in the message, and the new one is added on top
  // of it.
  const std::string existing = GetFileHeader(FileName, kDKIMSignatureHeader);
  if (!existing.empty() && SelectorTag(existing) == key.Selector)
    RemoveMessageFileHeader(FileName, kDKIMSignatureHeader, true, false);

  const std::string signingDomain = key.Domain.empty() ? domain : key.Domain;
  const std::string signedName =
      DKIMSign(FileName, key.Selector, signingDomain, key.PrivateKey, static_cast<TCanonMethod>(key.Method));
  WipeString(key.PrivateKey);
  if (signedName.empty()) return false;
  // The original goes only after the signed copy exists; when signing fails, FileName still names
  // the original.
  DeleteFileUtf8(FileName, true);
  FileName = signedName;
  return true;
}

void InitializeDomainKeysUnit() { gReported = new TReported; }

void FinalizeDomainKeysUnit() {
  delete gReported;
  gReported = nullptr;
}

}  // namespace gs
