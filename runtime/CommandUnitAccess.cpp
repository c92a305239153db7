/*
 * Answers who may connect, log in or relay, and checks and splits the mail addresses that such
 * decisions rest on. IP lists are either walked as text, entry by entry, or prepared as a TIPList,
 * which sorts plain addresses and blocks into ranges for a binary search and keeps patterns and
 * names aside; both ways must give the same verdict. The prepared relay file and the list of local
 * addresses are cached behind mutexes, and the POP-before-SMTP records live in a file guarded by a
 * numbered thread lock. Host names and local domains are looked up through DomainServices(), and
 * where that is null those checks fail or fall back to an empty domain. CreateLocalAddressListLock
 * must run before IsLocalAddressCached can find anything.
 */
#include "runtime/CommandUnitAccess.h"

#include "net/SocketsUnit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "mime/MimeUnitAddress.h"
#include "net/IPHelper.h"
#include "platform/DateTimeCore.h"
#include "platform/DescriptorIO.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "Components/Lib/ServerSettings.h"

namespace gs {

namespace {

constexpr const char* kLoopbackIPv4 = "127.0.0.1";
constexpr const char* kLocalhostName = "localhost";
constexpr const char* kPOPLockTag = "CommandUnit_2562";
constexpr const char* kEmptyEntryText = "IP list entries after an empty entry are ignored: ";
constexpr size_t kIPLoginLineMax = 255;

// The first %s takes a and any later one takes b. Both are copied as they are, so a "%s" inside an
// address is not expanded again.
std::string FormatReply(const char* fmt, const std::string& a, const std::string& b) {
  std::string out;
  int arg = 0;
  for (const char* p = fmt; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += arg++ == 0 ? a : b;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

std::string BareAddress(const std::string& address) { return ExtractAddress(address, true); }

// "a.b.c.d" into a host-order number; only the canonical form (no leading
// zeros), where the index of a prepared list and the list walk agree.
bool ParseIPv4(std::string_view text, uint32_t& out) {
  if (text.size() > 15 || text.find('\0') != std::string_view::npos) return false;
  char buf[16];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  in_addr a{};
  if (inet_pton(AF_INET, buf, &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

// Comments go first, so that blanks before a comment are trimmed too and a line with nothing but a
// comment ends up empty.
std::string CleanLine(const std::string& line) { return Trim(StripComments(line, 0)); }

// Tries the forms in a fixed order: address or mask, bracketed group, the domain shield's
// addresses for a local domain, and last the host name's resolved IPv4 address. Without domain
// services only the first form can match. The entry is taken by value because the shield branch
// cuts it.
bool EntryMatches(const std::string& ip, std::string entry) {
  if (IsIPAddressOrMask(entry)) return MatchIPPattern(ip, entry);
  IDomainServices* services = DomainServices();
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
    return services && services->MatchPatternList(ip, entry);
  }
  if (!services) return false;
  if (ServerSettings().DomainShieldEnabled) {
    const size_t at = entry.find('@');
    if (at != std::string::npos) {
      entry.erase(0, at + 1);
      if (entry.empty()) return false;
    }
    if (services->IsLocalDomain(entry) && DomainShieldMatch(entry, ip)) return true;
  }
  const std::string resolved = services->ResolveHostIPv4(entry);
  return !resolved.empty() && MatchIPPattern(ip, resolved);
}

// Calls visit for each entry in order until it returns true. An empty entry
// ends the list (the stored lists rely on it); dropped entries after it are
// reported.
template <typename TVisit>
bool WalkList(const std::string& list, TVisit visit) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end == start) {
      // For "a;b;;c" the walk visits a and b, then stops and reports the list because c is
      // dropped. Trailing semicolons alone, as in "a;;", drop nothing and are not reported.
      if (list.find_first_not_of(';', start) != std::string::npos) RuntimeErrorLog(kEmptyEntryText + list);
      return false;
    }
    if (visit(list.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool IPListMatch(const std::string& ip, const std::string& list) {
  return WalkList(list, [&ip](const std::string& entry) { return EntryMatches(ip, entry); });
}

// The one run of IPv4 addresses an entry covers; false for other entries.
bool EntryRange(const std::string& entry, uint32_t& lo, uint32_t& hi) {
  const size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    const std::string bitsText = entry.substr(slash + 1);
    // One or two digits only, which also keeps std::stoi from throwing on other text or on
    // overflow.
    if (bitsText.empty() || bitsText.size() > 2 || bitsText.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const int bits = std::stoi(bitsText);
    uint32_t base = 0;
    if (bits > 32 || !ParseIPv4(std::string_view(entry).substr(0, slash), base)) return false;
    // As the socket layer reads a block: from the address as written, over
    // 2^(32-bits) addresses; a block that would run past the top matches
    // nothing, so it stays with the patterns.
    const uint32_t span = bits == 0 ? 0xFFFFFFFFu : bits == 32 ? 0u : (uint32_t{1} << (32 - bits)) - 1u;
    if (base > 0xFFFFFFFFu - span) return false;
    lo = base;
    hi = base + span;
    return true;
  }
  if (ParseIPv4(entry, lo)) {
    hi = lo;
    return true;
  }
  // Octet patterns ("*", "a-b") stay with the socket layer's matcher.
  return false;
}

// Lock guards the other fields. Path, Device, Inode, Size and Modified describe the file that List
// was made from. List is shared, so a caller can go on using an old list after a newer one has
// replaced it.
struct TRelayCache {
  std::mutex Lock;
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = -1;
  timespec Modified{};
  std::string Path;
  std::shared_ptr<const TIPList> List;
};

constinit TRelayCache* gRelayCache = nullptr;
std::mutex gRelayCacheCreate;

// "relay.dat" prepared once per change of the file (its identity, size and
// modification time).
std::shared_ptr<const TIPList> RelayList() {
  TRelayCache* cache;
  {
    // This mutex covers just the creation and the reading of the pointer; the slower load below
    // runs under the cache's own lock.
    std::lock_guard<std::mutex> guard(gRelayCacheCreate);
    if (!gRelayCache) gRelayCache = new TRelayCache;
    cache = gRelayCache;
  }
  const std::string path = ConfigPath() + kRelayFile;
  struct stat st{};
  // A file that cannot be examined gives no list, even if one is cached, and IPInList takes that
  // as no match.
  if (stat(path.c_str(), &st) != 0) return nullptr;
  std::lock_guard<std::mutex> guard(cache->Lock);
  if (!cache->List || cache->Path != path || cache->Device != st.st_dev || cache->Inode != st.st_ino ||
      cache->Size != st.st_size || cache->Modified.tv_sec != st.st_mtim.tv_sec ||
      cache->Modified.tv_nsec != st.st_mtim.tv_nsec) {
    // The new list is completed before it is stored, so an exception during loading leaves the
    // former list and its file details together.
    auto list = std::make_shared<TIPList>();
    list->AddLines(LoadFileToString(path, false, false, false));
    list->Finish();
    cache->List = std::move(list);
    cache->Path = path;
    // These details date from before the load. If the file is changed in between, they no longer
    // fit it and the next call loads again.
    cache->Device = st.st_dev;
    cache->Inode = st.st_ino;
    cache->Size = st.st_size;
    cache->Modified = st.st_mtim;
  }
  return cache->List;
}

// Writes the lowest byte first whatever the host's byte order, so the file format stays fixed:
// 1.0, which is 0x3FF0000000000000, ends in the bytes F0 3F.
void PutDouble(unsigned char* p, double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(bits >> (8 * i));
}

double GetDouble(const unsigned char* p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(p[i]) << (8 * i);
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A partial record at the end counts as no record, so a registration that gets that far writes
// over it.
bool ReadRecord(int fd, off_t offset, unsigned char (&rec)[kPOPRecordSize]) {
  return ReadFullyAt(fd, rec, kPOPRecordSize, offset) == kPOPRecordSize;
}

std::string RecordIP(const unsigned char (&rec)[kPOPRecordSize]) {
  // The first byte holds the text's length. The cap keeps a damaged length from reading outside
  // the address field.
  const size_t len = rec[0] > kPOPRecordIPMax ? kPOPRecordIPMax : rec[0];
  return std::string(reinterpret_cast<const char*>(rec + 1), len);
}

// Runs with the POP thread lock held, since scan and write must not interleave with another
// thread's. A lookup stops at the first record of the address; a registration takes the first slot
// that is its own or expired, else the end. An older duplicate may remain further on, but the
// newer one comes first and expires last, so lookups stay right.
bool POPBeforeSMTPLocked(const std::string& ip, bool registerIP) {
  const std::string path = ConfigPath() + kPOPBeforeSMTPFile;
  const int flags = registerIP ? O_RDWR | O_CREAT : O_RDONLY;
  // Only a registration creates the file, readable by its owner alone; a lookup without a file
  // fails here and returns false. O_NOFOLLOW refuses a symbolic link in place of the file.
  const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const TDateTime now = NowLocal();
  // Dates count in days, so minutes are divided by 1440: a setting of 36 gives 0.025, provided the
  // maximum is not lower.
  const double window = std::min(ServerSettings().POPBeforeSMTPMinutes, kPOPBeforeSMTPMaxMinutes) / 1440.0;
  unsigned char rec[kPOPRecordSize];
  off_t offset = 0;
  bool result = false;
  for (; ReadRecord(fd, offset, rec); offset += kPOPRecordSize) {
    const bool same = RecordIP(rec) == ip;
    const bool expired = now > GetDouble(rec + 56) + window;
    if (!registerIP && same) {
      result = !expired;
      break;
    }
    // After the loop, offset points to the slot to reuse, or just past the last full record if
    // none was found.
    if (registerIP && (same || expired)) break;
  }
  if (registerIP) {
    // Clears what the scan read last, so no bytes of another record's address stay behind a
    // shorter one.
    std::memset(rec, 0, sizeof rec);
    const size_t len = ip.size() > kPOPRecordIPMax ? kPOPRecordIPMax : ip.size();
    rec[0] = static_cast<unsigned char>(len);
    std::memcpy(rec + 1, ip.data(), len);
    PutDouble(rec + 56, now);
    result = WriteFullyAt(fd, std::string_view(reinterpret_cast<const char*>(rec), kPOPRecordSize), offset);
  }
  close(fd);
  return result;
}

std::mutex* gLocalAddressLock = nullptr;
constinit std::string* gLocalAddressList = nullptr;

}  // namespace

// The first rule that fails sets the reply, and an empty reply means success. The address is an
// output too: with an "@" it is replaced by its domain part, without one it stays as given, and
// after the fallback it holds a full mailbox address.
bool CheckAddressSyntax(std::string& address, std::string& reply, bool requireDomain) {
  reply.clear();
  if (address.empty()) {
    reply = kSyntaxErrorReply;
  } else if (address.find_first_of("<>") != std::string::npos &&
             std::count(address.begin(), address.end(), '<') != std::count(address.begin(), address.end(), '>')) {
    const bool moreOpen = std::count(address.begin(), address.end(), '<') > std::count(address.begin(), address.end(), '>');
    reply = FormatReply(kUnbalancedReply, address, moreOpen ? "<" : ">");
  } else if ((address.find('[') != std::string::npos) != (address.find(']') != std::string::npos)) {
    reply = FormatReply(kUnbalancedReply, address, address.find(']') != std::string::npos ? "]" : "[");
  } else if (requireDomain && address.find('@') == std::string::npos && !BareAddress(address).empty()) {
    reply = FormatReply(kDomainRequiredReply, address, "");
  } else if (const std::string bare = BareAddress(address); !bare.empty() && bare.back() == '@') {
    reply = kSyntaxErrorReply;
  } else if (address.find('@') != std::string::npos) {
    address = GetAddressDomain(address);
    // A colon, as in an IPv6 literal, is not among the characters IsValidDomainName accepts, so
    // such a domain skips that test.
    if (address.find(':') == std::string::npos && !IsValidDomainName(address)) reply = kSyntaxErrorReply;
  }
  if (reply.empty()) return true;
  if (ServerSettings().InvalidAddressFallback) {
    if (IDomainServices* services = DomainServices()) {
      int32_t action = 0;
      std::string targets;
      services->PrimaryUnknownUser(action, targets);
      if (action == 1 && !targets.empty()) {
        std::string target = targets.substr(0, targets.find(';'));
        if (target.find('@') == std::string::npos) target += "@" + services->PrimaryDomain();
        address = BareAddress(target);
        reply.clear();
        return true;
      }
    }
  }
  return false;
}

bool CheckAddressSyntaxStr(std::string& address, std::string& reply, bool requireDomain) {
  return CheckAddressSyntax(address, reply, requireDomain);
}

bool IsValidDomainName(const std::string& domain) {
  if (domain.empty() || domain == "." || domain.find("..") != std::string::npos) return false;
  for (unsigned char c : domain) {
    // Bytes from 0x80 up are accepted so that domain names in UTF-8 pass; the ASCII rules apply to
    // the rest.
    if (c >= 0x80) continue;
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '[' || c == ']')) return false;
  }
  return true;
}

void SplitMailboxDomain(const std::string& address, std::string& mailbox, std::string& domain, bool noDefaultDomain) {
  const std::string bare = BareAddress(address);
  const int32_t at = PosOutsideQuotes('@', bare);
  if (at > 0) {
    domain = LowerCaseAscii(bare.substr(static_cast<size_t>(at)));
    mailbox = bare.substr(0, static_cast<size_t>(at - 1));
  } else {
    mailbox = bare;
    IDomainServices* services = DomainServices();
    domain = noDefaultDomain || !services ? std::string() : services->PrimaryDomain();
  }
}

void SplitMailboxDomainStr(const std::string& address, std::string& mailbox, std::string& domain,
                           bool noDefaultDomain) {
  SplitMailboxDomain(address, mailbox, domain, noDefaultDomain);
}

bool IsAddressOfLocalDomain(const std::string& address) {
  IDomainServices* services = DomainServices();
  if (!services) return false;
  std::string domain = GetAddressDomain(address);
  // An address without a domain is judged as one of the primary domain.
  if (domain.empty()) domain = services->PrimaryDomain();
  return services->IsLocalDomain(domain);
}

// Looks at count fields. With anyMode the first local one gives true; without it the first foreign
// one gives false. A count of 0 means the first field of a non-empty list, and false for an empty
// list.
bool AddressListIsLocal(const std::string& list, int32_t count, bool anyMode) {
  if (count == 0 && !list.empty()) count = 1;
  bool result = false;
  size_t start = 0;
  for (int32_t i = 0; i < count; ++i) {
    const size_t end = list.find(';', start);
    // If count exceeds the fields present, start lies past the end and the field is taken as
    // empty, which IsAddressOfLocalDomain judges by the primary domain.
    const std::string field = start > list.size() ? std::string() : list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    result = IsAddressOfLocalDomain(field);
    if (anyMode ? result : !result) return result;
    start = end == std::string::npos ? list.size() + 1 : end + 1;
  }
  return result;
}

bool IPInList(const std::string& ip, const std::string& list, bool useRelayFile) {
  if (IPListMatch(ip, list)) return true;
  if (!useRelayFile) return false;
  const std::shared_ptr<const TIPList> relay = RelayList();
  return relay && relay->Matches(ip);
}

// The source text is kept for addresses that the index cannot serve. The visitor returns false
// each time so that the walk goes through the whole list, and using WalkList makes the index end
// at an empty entry just as the text walk does.
void TIPList::AddList(const std::string& list) {
  FSources.push_back(list);
  WalkList(list, [this](const std::string& entry) {
    uint32_t lo = 0, hi = 0;
    if (!IsIPAddressOrMask(entry)) {
      FNames.push_back(entry);
    } else if (EntryRange(entry, lo, hi)) {
      FRanges.emplace_back(lo, hi);
    } else {
      FPatterns.push_back(entry);
    }
    return false;
  });
}

// Each line is a list of its own, so an empty entry ends that line and not the lines after it.
void TIPList::AddLines(const std::string& text) {
  for (const std::string& line : SplitText(text, '\n')) {
    const std::string cleaned = CleanLine(line);
    if (!cleaned.empty()) AddList(cleaned);
  }
}

// Call this after the last addition and before Matches, whose binary search needs sorted ranges
// that do not overlap.
void TIPList::Finish() {
  std::sort(FRanges.begin(), FRanges.end());
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const auto& range : FRanges) {
    if (!merged.empty() && (range.first <= merged.back().second || range.first - 1 == merged.back().second)) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  FRanges.swap(merged);
}

bool TIPList::Matches(const std::string& ip) const {
  uint32_t address = 0;
  // Any text but a canonical IPv4 address (IPv6 included) takes the walk,
  // whose verdict the index only reproduces for canonical addresses.
  if (!ParseIPv4(ip, address)) {
    for (const std::string& list : FSources)
      if (IPListMatch(ip, list)) return true;
    return false;
  }
  if (!FRanges.empty()) {
    // Finds the first range that starts above the address. As the ranges are disjoint, only the
    // one before it can hold the address.
    auto it = std::upper_bound(FRanges.begin(), FRanges.end(), address,
                               [](uint32_t a, const std::pair<uint32_t, uint32_t>& r) { return a < r.first; });
    if (it != FRanges.begin() && address <= std::prev(it)->second) return true;
  }
  for (const std::string& pattern : FPatterns) {
    if (MatchIPPattern(ip, pattern)) return true;
  }
  // Names come last because they may need a host look-up, which the ranges and patterns above can
  // spare.
  for (const std::string& name : FNames) {
    if (EntryMatches(ip, name)) return true;
  }
  return false;
}

// No thread may be inside RelayList at this time, as it goes on using the cache after releasing
// the creation mutex. Lists already handed out stay valid through their shared pointers.
void FreeRelayListCache() {
  std::lock_guard<std::mutex> guard(gRelayCacheCreate);
  delete gRelayCache;
  gRelayCache = nullptr;
}

// Reads lines of the form domain=pattern;pattern. The first line for the domain decides alone, and
// one without "=" matches nothing. Unlike in WalkList, an empty entry is skipped and the search
// goes on.
bool DomainShieldMatch(const std::string& domain, const std::string& ip) {
  const std::string path = ConfigPath() + kDomainShieldFile;
  if (!FileExistsUtf8(path, false)) return false;
  const std::string wanted = LowerCaseAscii(domain);
  for (const std::string& line : SplitText(LoadFileToString(path, false, false, false), '\n')) {
    const std::string cleaned = CleanLine(line);
    const size_t eq = cleaned.find('=');
    if (cleaned.empty() || LowerCaseAscii(cleaned.substr(0, eq)) != wanted) continue;
    if (eq == std::string::npos) return false;
    size_t start = eq + 1;
    while (start <= cleaned.size()) {
      size_t end = cleaned.find(';', start);
      if (end == std::string::npos) end = cleaned.size();
      const std::string entry = cleaned.substr(start, end - start);
      if (!entry.empty() && MatchIPPattern(ip, entry)) return true;
      start = end + 1;
    }
    return false;
  }
  return false;
}

// Mode 1 admits listed addresses only, mode 0 admits all but the listed ones, and any other mode
// admits none. Type 26 takes the caller's list in mode 1. A type outside the table keeps mode 0
// with no entries, so nothing is listed and the address is admitted.
bool IsIPAccessAllowed(const std::string& ip, int serviceType, const std::string& list) {
  std::string entries;
  uint8_t mode = 0;
  if (serviceType == 26) {
    entries = list;
    mode = 1;
  } else if (serviceType >= 0 && static_cast<size_t>(serviceType) < kSettingsServiceTypes) {
    const TServiceAccess& access = ServerSettings().ServiceAccess[static_cast<size_t>(serviceType)];
    entries = access.List;
    mode = access.Mode;
  }
  const bool listed = IPInList(ip, entries, false);
  return (mode == 1 && listed) || (mode == 0 && !listed);
}

// The first line whose account pattern fits decides, so a specific account must stand above a
// wildcard that also covers it. With no fitting line the login is allowed, and loopback is allowed
// before the file is looked at.
bool CheckIPRestriction(const std::string& ip, const std::string& account) {
  if (ip == kLoopbackIPv4) return true;
  const auto started = std::chrono::steady_clock::now();
  bool result = true;
  const std::string path = ConfigPath() + kIPLoginFile;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file: no restriction configured. A file that is there but cannot
    // be read does not let anyone in.
    result = errno == ENOENT;
  } else {
    close(fd);
    bool readFailed = false;
    const std::string text = LoadFileToString(path, false, false, false, &readFailed);
    const std::string name = LowerCaseAscii(account);
    for (std::string line : SplitText(text, '\n')) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The cut comes before the line is split, so anything beyond 255 bytes counts neither for
      // the pattern nor for the list.
      if (line.size() > kIPLoginLineMax) line.resize(kIPLoginLineMax);
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      if (!WildcardMatch(name, LowerCaseAscii(line.substr(0, eq)), true)) continue;
      // An unknown peer (no address) is checked like any other and so is
      // refused wherever a restriction applies.
      result = !ip.empty() && IsIPAccessAllowed(ip, 26, line.substr(eq + 1));
      break;
    }
    // Overrides even a line that admitted the address, since the text read may be incomplete.
    if (readFailed) result = false;
  }
  if (ServerSettings().PerformanceLogLevel > 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    LogPerformance(static_cast<int32_t>(ms.count()), "CheckIPRestriction " + ip + " " + account, true);
  }
  return result;
}

// The lock spans the whole scan and write, so two registrations cannot pick the same slot. An
// exception counts as a failed look-up or registration.
bool POPBeforeSMTP(const std::string& ip, bool registerIP) {
  TThreadLockGuard guard(kPOPThreadLock, kPOPLockTag);
  try {
    return POPBeforeSMTPLocked(ip, registerIP);
  } catch (...) {
    return false;
  }
}

// The comparison ignores ASCII case and has a direction: in substring mode an item of listA must
// contain one of listB, so "mail.example.com" meets "example" but not the other way round. In
// group mode only bracketed items of listB act as groups.
bool ListsIntersect(const std::string& listA, const std::string& listB, bool groupMode, bool substringMode) {
  const std::vector<std::string> a = SplitText(LowerCaseAscii(listA), ';');
  const std::vector<std::string> b = SplitText(LowerCaseAscii(listB), ';');
  IDomainServices* services = DomainServices();
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      // An empty item would be inside every item in substring mode.
      if (x.empty() || y.empty()) continue;
      if (substringMode ? x.find(y) != std::string::npos : x == y) return true;
      if (groupMode && services && y.size() > 2 && y.front() == '[' && y.back() == ']' &&
          services->MatchPatternList(x, y)) {
        return true;
      }
    }
  }
  return false;
}

void CreateLocalAddressListLock() {
  if (!gLocalAddressLock) gLocalAddressLock = new std::mutex;
}

// Must not run while a thread is in IsLocalAddressCached. Later calls of that function return
// false until the lock is created again.
void FreeLocalAddressListLock() {
  delete gLocalAddressLock;
  gLocalAddressLock = nullptr;
  delete gLocalAddressList;
  gLocalAddressList = nullptr;
}

bool IsLocalAddressCached(const std::string& ip, bool refresh) {
  if (!gLocalAddressLock) return false;
  std::string copy;
  {
    std::lock_guard<std::mutex> guard(*gLocalAddressLock);
    if (!gLocalAddressList) gLocalAddressList = new std::string;
    // Once built, the list is never empty because it holds at least the loopback names, so it is
    // built again only on refresh or after being freed.
    if (refresh || gLocalAddressList->empty()) {
      *gLocalAddressList = ";" + GetLocalIPAddresses() + ";" + kLoopbackIPv4 + ";" + kLocalhostName + ";";
    }
    copy = *gLocalAddressList;
  }
  return copy.find(";" + ip + ";") != std::string::npos;
}

// Drops leading lines while the fourth character is a hyphen: "250-A", "250-B", "250 C" leaves
// "250 C". A last line without a line feed stays even if it has the hyphen.
void StripReplyContinuationLines(std::string& text) {
  size_t lf;
  while ((lf = text.find('\n')) != std::string::npos && text.size() > 3 && text[3] == '-') text.erase(0, lf + 1);
}

}  // namespace gs
