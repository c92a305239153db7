#include "accounts/AccountUnitPaths.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountNameCase.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/DomainUnitCore.h"
#include "mime/MimeUnitAddress.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"

namespace gs {

namespace {

constexpr char kAddedDelimiter = '/';
constexpr const char* kPhoneAliasChars = "0123456789#*+-";

// "." or "..".
bool IsDotPart(std::string_view part) {
  return (part.size() == 1 || part.size() == 2) && part[0] == '.' && part.back() == '.';
}

// What a path's byte is to the folder checks: 1 a control byte (below 0x20,
// or 0x7F), 2 a delimiter, 3 ":", 0 anything else.
constexpr std::array<uint8_t, 256> kPathByteKinds = [] {
  std::array<uint8_t, 256> kinds{};
  for (int c = 0; c < 0x20; ++c) kinds[c] = 1;
  kinds[0x7F] = 1;
  kinds['/'] = kinds['\\'] = 2;
  kinds[':'] = 3;
  return kinds;
}();

}  // namespace

bool ScanPathPartsBytewise(std::string_view path, bool plain, bool* backslashes) {
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    const uint8_t kind = kPathByteKinds[static_cast<unsigned char>(path[i])];
    if (kind == 0 || (kind == 3 && !plain)) continue;
    if (kind != 2 || (plain && i == start) || IsDotPart(path.substr(start, i - start))) return false;
    if (backslashes) *backslashes |= path[i] == '\\';
    start = i + 1;
  }
  return !IsDotPart(path.substr(start));
}

bool ScanPathParts(std::string_view path, bool plain, bool* backslashes) {
#ifdef __SSE2__
  // Paths of up to 63 bytes (an account's folder, every login) are judged
  // from one bit per byte for each kind of byte that matters, 16 bytes at a
  // time, instead of a branch per byte. Bit n marks the end of the path.
  constexpr size_t kMost = 63;
  const size_t n = path.size();
  if (n <= kMost) {
    alignas(16) char bytes[64] = {};
    std::memcpy(bytes, path.data(), n);
    uint64_t control = 0, colons = 0, delimiters = 0, back = 0, dots = 0;
    for (size_t at = 0; at < n; at += 16) {
      const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes + at));
      const auto mask = [&](__m128i m) { return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))) << at; };
      // x <= 0x1F: the smaller of x and 0x1F is x.
      control |= mask(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x),
                                   _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F))));
      colons |= mask(_mm_cmpeq_epi8(x, _mm_set1_epi8(':')));
      const uint64_t slash = mask(_mm_cmpeq_epi8(x, _mm_set1_epi8('/')));
      const uint64_t backslash = mask(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
      delimiters |= slash | backslash;
      back |= backslash;
      dots |= mask(_mm_cmpeq_epi8(x, _mm_set1_epi8('.')));
    }
    const uint64_t inside = (uint64_t{1} << n) - 1;
    control &= inside;
    colons &= inside;
    delimiters &= inside;
    back &= inside;
    dots &= inside;
    if (control != 0 || (plain && colons != 0)) return false;
    // A delimiter where a part starts makes an empty part.
    const uint64_t starts = 1 | delimiters << 1;
    if (plain && (delimiters & starts) != 0) return false;
    const uint64_t ends = delimiters | uint64_t{1} << n;
    // A part of one dot, or of two: a dot where a part starts and the part
    // ending one or two bytes later.
    if ((dots & starts & ends >> 1) != 0 || (dots & dots >> 1 & starts & ends >> 2) != 0) return false;
    if (backslashes && back != 0) *backslashes = true;
    return true;
  }
#endif
  return ScanPathPartsBytewise(path, plain, backslashes);
}

namespace {

// Every part between delimiters may be a folder name: no "." or "..", no
// control character. Empty parts (doubled delimiters) are allowed; the file
// layer reads them as one.
bool PartsAreFolderNames(std::string_view path) { return ScanPathParts(path, false, nullptr); }

// One folder name: not empty, no delimiter, and a name PartsAreFolderNames
// accepts.
bool IsFolderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (IsPathDelimiter(c)) return false;
  return PartsAreFolderNames(name);
}

// Read in place: a published settings snapshot lives as long as the process.
const std::string& MailRoot() { return ServerSettings().MailPath; }

// Whether the root has a canonical form, worked out once per root (per
// thread) rather than per path.
bool MailRootIsBelowable(const std::string& root) {
  thread_local std::string known;
  thread_local bool knownBelowable = false;
  if (root != known) {
    std::string canonical;
    knownBelowable = CanonicalPath(root, canonical) && !canonical.empty();
    known = root;
  }
  return knownBelowable;
}

// A relative path (no leading delimiter, no ":") whose parts between
// delimiters are folder names (PartsAreFolderNames) with no two delimiters
// in a row: a path the folder checks take as it stands. One pass, as it
// runs on every login; backslashes tells whether the path holds a "\\".
bool IsPlainRelativePath(std::string_view path, bool& backslashes) {
  backslashes = false;
  return !path.empty() && ScanPathParts(path, true, &backslashes);
}

// Whether root + rest lies strictly below root, as PathIsBelow tells, with
// the root's canonical form worked out once per root instead of per path.
// When the root ends in a delimiter and rest holds no "." or ".." part, the
// canonical path is the root's followed by rest's parts, so it lies below
// exactly when the root has a canonical form and rest names a folder.
bool BelowMailRoot(const std::string& root, const std::string& path) {
  const std::string_view rest = std::string_view(path).substr(std::min(root.size(), path.size()));
  if (root.empty() || !IsPathDelimiter(root.back()) || path.compare(0, root.size(), root) != 0 ||
      !PartsAreFolderNames(rest))
    return PathIsBelow(root, path, true);
  return MailRootIsBelowable(root) &&
         std::any_of(rest.begin(), rest.end(), [](char c) { return !IsPathDelimiter(c); });
}

std::string FirstAlias(const TUserSetting& account) { return CutAtSemicolon(account.Get(TUserSetting::Alias)); }

std::string FixedReserved(std::string name) {
  FixReservedFileName(name);
  return name;
}

// The characters file names may not hold, deleted.
std::string Sanitized(const std::string& name) { return SanitizeFileName(name, '\0', {}); }

}  // namespace

// ---- mailbox folders ---------------------------------------------------------------

namespace {

// FullMailboxPath past its usual case: the stored path as the server
// writes it, then the checks that collapse, refuse or place it.
std::string FullMailboxPathChecked(std::string stored, bool inbox, const std::string& subfolder) {
  const std::string& root = MailRoot();
  NormalizePathDelimitersShort(stored);
  const bool absolute = IsAbsolutePath(stored);
  if ((!absolute && root.empty()) || !PartsAreFolderNames(stored)) return {};
  std::string result = absolute ? std::string() : root;
  if (!stored.empty()) result += NormalizeDirPath(stored, true, false, false, true);
  const std::string below = CutAtSemicolon(subfolder);
  if (!below.empty()) {
    if (IsPathDelimiter(below[0]) || !PartsAreFolderNames(below)) return {};
    result += below + kAddedDelimiter;
  } else if (inbox) {
    result += std::string(kInboxFolder) + kAddedDelimiter;
  }
  // Strictly below the mail root (or, for an absolute path, below one of the
  // server's roots without holding the mail root).
  const bool placed = absolute ? IsPathAllowed(result) && !PathIsBelow(result, root, false)
                               : BelowMailRoot(root, result);
  return placed ? result : std::string();
}

}  // namespace

std::string FullMailboxFolder(std::string_view path) {
  const TServerSettings& settings = ServerSettings();
  const std::string& root = settings.MailPath;
  // The usual call, an account's own folder: a relative path of plain
  // folder names under a root that ends in a delimiter is the root, the
  // path and a delimiter, the checks of FullMailboxPathChecked having
  // nothing to collapse or refuse. Which byte is a delimiter does not
  // change the checks, so they read the path before its delimiters are set.
  bool backslashes = false;
  if (root.empty() || !IsPathDelimiter(root.back()) || !IsPlainRelativePath(path, backslashes))
    return FullMailboxPathChecked(std::string(path), false, {});
  if (!MailRootIsBelowable(root)) return {};
  // Room for a file name after the folder, as most callers add one (a
  // state file of the account), so that adding it does not move the text.
  constexpr size_t kFileNameRoom = 16;
  std::string folder;
  folder.reserve(root.size() + path.size() + 1 + kFileNameRoom);
  folder.append(root).append(path);
  // NormalizePathDelimitersShort, on the path alone (not the root).
  if (backslashes && settings.PathStyle <= 1)
    std::replace(folder.begin() + static_cast<std::ptrdiff_t>(root.size()), folder.end(), '\\', '/');
  if (!IsPathDelimiter(folder.back())) folder += kAddedDelimiter;
  return folder;
}

std::string FullMailboxPath(const std::string& path, bool inbox, const std::string& subfolder) {
  if (!inbox && subfolder.empty()) return FullMailboxFolder(path);
  return FullMailboxPathChecked(path, inbox, subfolder);
}

std::string AccountMailboxPath(const TUserSetting& account, const std::string& foundBy) {
  if (account.Get(TUserSetting::Attribute) == aaUser) return FullMailboxPath(account.Get(UserFields::MailBoxPath));
  const int32_t index = account.Get(TUserSetting::TrueDomainIndex);
  std::string domain = index > 0 ? DomainByIndex(index - 1) : std::string();
  if (domain.empty()) domain = LowerCaseAscii(GetAddressDomain(foundBy));
  const std::string relative = MakeMailboxPath(FirstAlias(account) + "@" + domain, true);
  return relative.empty() ? std::string() : FullMailboxPath(relative);
}

std::string MailboxPathOfAddress(const std::string& address, bool storedPath) {
  TUserSetting account;
  std::string domain;
  if (!DomainCalls().LookupAccount(address, account, domain)) return {};
  if (!storedPath) return AccountMailboxPath(account, address);
  return account.Get(TUserSetting::Attribute) == aaUser ? account.Get(UserFields::MailBoxPath) : std::string();
}

std::string MakeMailboxPath(const std::string& address, bool trailingDelimiter) {
  std::string domain = LowerCaseAscii(GetToken(address, 1, '@'));
  if (!domain.empty()) domain = AccountRealDomain(domain, address);
  if (domain.empty()) domain = DomainByIndex(0);
  // Only a served domain becomes a folder.
  if (GetDomainIndex(domain, true) < 0 || !IsDomainFolderName(domain)) return {};
  const std::string alias = FixedReserved(GetToken(address, 0, '@'));
  if (!IsFolderName(alias)) return {};
  std::string result = domain + kAddedDelimiter + alias;
  if (trailingDelimiter) result += kAddedDelimiter;
  return result;
}

std::string NewMailboxPath(const std::string& domain, const std::string& aliases, const std::string& folderPath) {
  const TMailboxSettings settings = MailboxSettings();
  const char delimiter = settings.PathDelimiter;
  // Every folder made of the alias is one name, without the characters file
  // names may not hold.
  const auto folder = [](const std::string& name, std::string& out) {
    out = Sanitized(FixedReserved(name));
    return IsFolderName(out);
  };
  std::string prefix;
  if (settings.MailboxPrefixFolders && settings.MailboxPrefixLength > 0) {
    const std::string head = Trim(std::string_view(aliases).substr(0, settings.MailboxPrefixLength));
    const size_t width = settings.MailboxPrefixWidth;
    if (width > 0 && width < settings.MailboxPrefixLength && !head.empty()) {
      for (size_t at = 0; at < head.size(); at += width) {
        std::string piece;
        if (!folder(head.substr(at, width), piece)) return {};
        prefix += piece + delimiter;
      }
    } else if (!head.empty()) {
      if (!folder(head, prefix)) return {};
      prefix += delimiter;
    }
  }
  std::string base;
  if (!folderPath.empty()) {
    if (!PartsAreFolderNames(folderPath)) return {};
    base = NormalizeDirPath(folderPath, true, false, false, true);
  } else {
    if (!IsDomainFolderName(domain)) return {};
    base = domain + delimiter;
  }
  std::string name;
  if (!folder(MailboxFolderName(CutAtSemicolon(aliases)), name)) return {};
  const std::string result = base + prefix + name + delimiter;
  return result.size() <= kMailboxPathMax ? result : std::string();
}

std::string MailboxFolderName(const std::string& alias) {
  std::string name = Trim(alias);
  if (!name.empty() && name.back() == '.') name.back() = '_';
  return FixedReserved(name);
}

void TrimMailboxPath(TUserSetting& account) {
  if (account.Get(TUserSetting::Attribute) != aaUser) return;
  constexpr size_t at = decltype(UserFields::MailBoxPath)::kOffset;
  uint8_t* bytes = account.Data() + at;
  const size_t length = bytes[0] < kMailboxPathMax ? bytes[0] : kMailboxPathMax;
  const void* nul = std::memchr(bytes + 1, 0, length);
  if (nul) bytes[0] = static_cast<uint8_t>(static_cast<const uint8_t*>(nul) - (bytes + 1));
}

// ---- addresses -------------------------------------------------------------------

std::string AccountAddress(const TUserSetting& account) {
  return FirstAlias(account) + "@" + DomainByIndex(account.Get(TUserSetting::TrueDomainIndex) - 1);
}

namespace {

// The first alias where it lies in the record.
std::string_view FirstAliasView(const TUserSetting& account) {
  const std::string_view aliases = account.View(TUserSetting::Alias);
  return aliases.substr(0, aliases.find(';'));
}

std::string PrimaryDomainOf(const TUserSetting& account) {
  return PrimaryDomainByIndex(account.Get(TUserSetting::TrueDomainIndex) - 1);
}

}  // namespace

std::string AccountPrimaryAddress(const TUserSetting& account, const std::string& source) {
  const std::string domain = PrimaryDomainOf(account);
  const std::string_view alias = FirstAliasView(account);
  std::string address;
  address.reserve(alias.size() + 1 + domain.size());
  address.append(alias).append(1, '@').append(domain);
  if (!source.empty()) InsertAddressDetail(address, source);
  return address;
}

std::string_view AccountPrimaryKey(const TUserSetting& account, TAddressKeyBuffer& buffer) {
  static_assert(decltype(TUserSetting::Alias)::kCapacity + 1 + kDomainNameMax <= std::tuple_size_v<TAddressKeyBuffer>);
  const std::string_view alias = FirstAliasView(account);
  if (alias.size() + 1 > buffer.size()) return {};
  char* out = LowerAsciiInto(alias, buffer.data());
  *out++ = '@';
  out = PrimaryDomainLoweredInto(account.Get(TUserSetting::TrueDomainIndex) - 1, out,
                                 static_cast<size_t>(buffer.data() + buffer.size() - out));
  if (out == nullptr) return {};
  return {buffer.data(), static_cast<size_t>(out - buffer.data())};
}

std::string PrimaryAddressOf(const std::string& address, const std::string& source) {
  TUserSetting account;
  std::string domain;
  if (!DomainCalls().LookupAccount(address, account, domain)) return ExtractAddress(address, true);
  std::string result = FirstAlias(account) + "@" + ResolveDomainAlias(domain);
  if (!source.empty()) InsertAddressDetail(result, source);
  return result;
}

std::string AddressInAccountDomain(const std::string& address) {
  const std::string domain = GetAddressDomain(address);
  if (domain.empty()) return address;
  return GetAddressLocalPart(address) + "@" + AccountRealDomain(domain, address);
}

void InsertAddressDetail(std::string& address, const std::string& source) {
  const char separator = MailboxSettings().AddressDetailSeparator;
  if (separator == '\0' || source.find(separator) == std::string::npos) return;
  std::string local = GetAddressLocalPart(source), detail;
  if (!SplitAddressDetail(local, &detail)) return;
  const size_t at = address.find('@');
  address.insert(at == std::string::npos ? 0 : at, separator + detail);
}

bool SplitAddressDetail(std::string& localPart, std::string* detail, bool keep) {
  if (localPart.find('"') != std::string::npos)
    localPart = localPart.size() >= 2 ? localPart.substr(1, localPart.size() - 2) : std::string();
  const char separator = MailboxSettings().AddressDetailSeparator;
  const size_t at = separator == '\0' ? std::string::npos : localPart.find(separator);
  if (at == std::string::npos) return false;
  if (detail) *detail = Trim(std::string_view(localPart).substr(at + 1));
  if (!keep) localPart = Trim(std::string_view(localPart).substr(0, at));
  return true;
}

// ---- aliases and names -------------------------------------------------------------

bool SplitPhoneAliases(const std::string& aliases, std::string& names, std::string& phones) {
  names.clear();
  phones.clear();
  bool first = true;
  for (const std::string& raw : SplitText(aliases, ';')) {
    const std::string item = Trim(raw);
    if (item.empty()) continue;
    (!first && IsPhoneAlias(item) ? phones : names) += item + ";";
    first = false;
  }
  if (!names.empty()) names.pop_back();
  if (!phones.empty()) phones.pop_back();
  return true;
}

std::string PhoneAliases(const std::string& aliases) {
  std::string names, phones;
  SplitPhoneAliases(aliases, names, phones);
  return phones;
}

bool IsPhoneAlias(const std::string& text) { return text.find_first_not_of(kPhoneAliasChars) == std::string::npos; }

void SplitAccountName(const TUserSetting& account, std::string& lastName, std::string& firstName) {
  lastName.clear();
  firstName.clear();
  DomainCalls().SplitPersonName(CutAtSemicolon(account.Get(TUserSetting::Name)), FirstAlias(account), firstName,
                                lastName);
}

}  // namespace gs
