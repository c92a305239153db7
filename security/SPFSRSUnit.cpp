/*
 * Builds, takes apart and checks the SRS senders of forwarded mail. ParseSRSAddress is the base of
 * the rest: it reduces an address to its bare form and cuts it into fields at "=", which
 * forwarding and reversal then join in another order. SRSForward makes the hash and
 * SRSAddressHolds computes it again, so both must pass the same texts in the same order or bounces
 * are refused. The code keeps no state; the secret and the day to check against come from the
 * caller.
 */
#include "security/SPFSRSUnit.h"

#include <ctime>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "crypto/SecretBytes.h"
#include "crypto/MD5.h"
#include "mime/MimeUnitAddress.h"

namespace gs {

namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Equal to 32 * 32, what two base32 characters can count, so day numbers start again at 0 after
// 1023.
constexpr int64_t kStampDays = 1024;
constexpr size_t kHashDigits = 16;

std::string Cut(const std::string& s, size_t width) { return s.size() > width ? s.substr(0, width) : s; }

std::string Bare(const std::string& address) { return ExtractAddress(address, true); }

// Field n (1-based) of text split at "="; '' past the last.
std::string Field(const std::string& text, int n) {
  size_t start = 0;
  for (int k = 1; k < n; ++k) {
    const size_t eq = text.find('=', start);
    if (eq == std::string::npos) return std::string();
    start = eq + 1;
  }
  // Without a further "=" the length is a huge number and substr stops at the end: field 3 of
  // "SRS0=ab=CD" is "CD".
  return text.substr(start, text.find('=', start) - start);
}

// Everything after the n-th "="; '' when there are fewer.
std::string AfterSeparator(const std::string& text, int n) {
  size_t start = 0;
  for (int k = 0; k < n; ++k) {
    const size_t eq = text.find('=', start);
    if (eq == std::string::npos) return std::string();
    start = eq + 1;
  }
  return text.substr(start);
}

void SplitAt(const std::string& text, std::string& local, std::string& domain) {
  const size_t at = text.find('@');
  local = text.substr(0, at);
  domain = at == std::string::npos ? std::string() : text.substr(at + 1);
}

// The test on a mailbox already taken out of its brackets (reducing twice
// could give another text: "<a<b>" is "a<b", then "").
bool IsSRSMailbox(const std::string& a) {
  if (a.size() <= 4 || !SameTextAscii(a.substr(0, 3), "SRS")) return false;
  return (a[3] == '0' || a[3] == '1') && (a[4] == '=' || a[4] == '+' || a[4] == '-');
}

std::string Bracketed(const std::string& s) { return "<" + s + ">"; }

// The hash and day stamp of an SRS address checked against Secret and Today.
bool SRSAddressHolds(const std::string& Secret, const SRSAddressParts& parts, int32_t maxAgeDays, int64_t today) {
  const int64_t day = SRSStampDay(parts.TimeStamp);
  if (day < 0) return false;
  // Adding a full cycle before the second modulo keeps the age from going negative across the
  // wrap: a stamp of day 1020 seen on day 3 gives 7. A stamp from tomorrow gives 1023 and so fails
  // the default limit.
  const int64_t age = ((today - day) % kStampDays + kStampDays) % kStampDays;
  if (age > maxAgeDays) return false;
  // An SRS1 address carries the hash made for its first forwarder's domain, so that domain has to
  // go back in, not the one after "@".
  const std::string& forwarder = parts.IsSRS0 ? parts.Domain : parts.FirstForwarder;
  const std::string expected = SRSHash(Secret, parts.TimeStamp, parts.SenderDomain, parts.LocalPart + "@" + forwarder);
  return ConstantTimeEqual(LowerCaseAscii(parts.Hash), expected);
}

}  // namespace

bool IsSRSAddress(const std::string& Address) { return IsSRSMailbox(Bare(Address)); }

bool ParseSRSAddress(const std::string& Address, SRSAddressParts& Parts) {
  std::string a = Bare(Address);
  Parts = SRSAddressParts();
  std::string local, domain;
  SplitAt(a, local, domain);
  Parts.LocalPart = Cut(local, kSRSLocalPartWidth);
  Parts.Domain = Cut(domain, kSRSDomainWidth);
  // A plain address leaves here with LocalPart and Domain filled, which SRSForward needs.
  if (!IsSRSMailbox(a)) return false;

  // The byte after the digit may be "+" or "-"; turned into "=" it counts as the first separator
  // for Field.
  a[4] = '=';
  Parts.IsSRS0 = a[3] == '0';
  if (!Parts.IsSRS0) {
    Parts.FirstForwarder = Cut(Field(a, 2), kSRSDomainWidth);
    // Dropping the first forwarder gives the SRS0 layout, so one set of field numbers serves both
    // forms.
    a = "SRS0=" + AfterSeparator(a, 2);
  }
  Parts.Hash = Cut(Field(a, 2), kSRSHashWidth);
  Parts.TimeStamp = Cut(Field(a, 3), kSRSTimeStampWidth);
  Parts.SenderDomain = Cut(Field(a, 4), kSRSDomainWidth);
  // Everything behind the fourth separator is taken, since the local part may itself hold "=".
  SplitAt(AfterSeparator(a, 4), local, domain);
  Parts.LocalPart = Cut(local, kSRSLocalPartWidth);
  Parts.Domain = Cut(domain, kSRSDomainWidth);
  return true;
}

std::string SRSForward(const std::string& Secret, const std::string& Address, const std::string& ForwarderDomain) {
  SRSAddressParts p;
  std::string result;
  if (!ParseSRSAddress(Address, p)) {
    const std::string stamp = SRSTimeStamp(SRSToday());
    result = "SRS0+" + SRSHash(Secret, stamp, p.Domain, p.LocalPart + "@" + ForwarderDomain) + "=" + stamp + "=" +
             p.Domain + "=" + p.LocalPart + "@" + ForwarderDomain;
  } else if (p.IsSRS0) {
    result = "SRS1+" + p.Domain + "=" + p.Hash + "=" + p.TimeStamp + "=" + p.SenderDomain + "=" + p.LocalPart + "@" +
             ForwarderDomain;
  } else {
    const std::string a = Bare(Address);
    result = a.substr(0, a.find('@')) + "@" + ForwarderDomain;
  }
  return Bracketed(result);
}

std::string SRSReverseAddress(const std::string& Address, bool Recursive) {
  SRSAddressParts p;
  ParseSRSAddress(Address, p);
  std::string result = p.IsSRS0 ? p.LocalPart + "@" + p.SenderDomain
                                : "SRS0+" + p.Hash + "=" + p.TimeStamp + "=" + p.SenderDomain + "=" + p.LocalPart +
                                      "@" + p.FirstForwarder;
  // The second call passes false, so at most two levels are undone.
  if (Recursive && IsSRSAddress(result)) return SRSReverseAddress(result, false);
  return Bracketed(result);
}

bool BATVOriginalAddress(const std::string& Address, std::string& Plain) {
  Plain.clear();
  const std::string a = LowerCaseAscii(Bare(Address));
  if (a.size() <= 16 || a.compare(0, 4, "prvs") != 0 || a[4] != '=') return false;
  if (a[15] == '=') Plain = a.substr(16);
  else if (a[14] == '=') Plain = a.substr(15);
  else return false;
  Plain = Bracketed(Plain);
  return true;
}

std::string SRSHash(const std::string& Secret, const std::string& DayStamp, const std::string& Domain,
                    const std::string& LocalPartAndForwarder) {
  std::string stamp = DayStamp;
  // Upper case lets a stamp whose case changed on the way give the same hash; the other texts are
  // hashed as they stand.
  for (char& c : stamp)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return MD5String(Secret + stamp + Domain + LocalPartAndForwarder + Secret, true).substr(0, kHashDigits);
}

std::string SRSTimeStamp(int64_t Day) {
  if (Day < 0 || Day >= kStampDays) return std::string();
  // Day 100 is 3 * 32 + 4 and gives "DE".
  return {kBase32[Day / 32], kBase32[Day % 32]};
}

int64_t SRSToday() { return (static_cast<int64_t>(std::time(nullptr)) / 86400) % kStampDays; }

int64_t SRSStampDay(const std::string& Stamp) {
  if (Stamp.size() != 2) return -1;
  int64_t day = 0;
  for (char c : Stamp) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    // The length of 32 keeps the table's closing zero byte out of the search.
    const char* at = std::char_traits<char>::find(kBase32, 32, c);
    if (!at) return -1;
    day = day * 32 + (at - kBase32);
  }
  return day;
}

std::string SRSVerifiedReverse(const std::string& Secret, const std::string& Address, int32_t MaxAgeDays,
                               int64_t Today) {
  SRSAddressParts p;
  if (!ParseSRSAddress(Address, p) || !SRSAddressHolds(Secret, p, MaxAgeDays, Today)) return std::string();
  std::string result = SRSReverseAddress(Address, false);
  // The parts are filled anew for the second level; when that one fails its checks, the result of
  // the first stands.
  if (ParseSRSAddress(result, p) && SRSAddressHolds(Secret, p, MaxAgeDays, Today))
    result = SRSReverseAddress(result, false);
  return result;
}

}  // namespace gs
