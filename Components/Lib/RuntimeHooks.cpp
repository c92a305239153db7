#include "Components/Lib/RuntimeHooks.h"

#include <arpa/inet.h>

#include <array>
#include <mutex>
#include <string_view>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"

namespace gs {

namespace {

std::recursive_mutex* gLocks = nullptr;  // kHookedThreadLockCount of them, made at unit start-up

void DefaultThreadLock(uint8_t number, const std::string&) {
  if (gLocks && number < kHookedThreadLockCount) gLocks[number].lock();
}

void DefaultThreadUnlock(uint8_t number) {
  if (gLocks && number < kHookedThreadLockCount) gLocks[number].unlock();
}

void DefaultWriteLogLine(uint32_t, uint32_t, const std::string& source, const std::string& msg, uint32_t,
                         uint32_t flags) {
  const std::string& shown = source.empty() && !(flags & 2) ? std::string("SYSTEM") : source;
  LogError(shown.empty() ? msg : shown + ": " + msg);
}

bool DefaultSaveStringToFileCached(const std::string& s, const std::string& fileName, bool deleteIfEmpty, bool append,
                                   bool utf8, bool safe) {
  const size_t slash = fileName.find_last_of("/\\");
  if (slash != std::string::npos && slash > 0) ForceDirectory(fileName.substr(0, slash), utf8);
  return SaveStringToFile(s, fileName, deleteIfEmpty, append, utf8, safe);
}

std::string DefaultServiceTypeName(uint8_t, bool, bool) { return std::string(); }

bool DefaultIPInList(const std::string& ip, const std::string& list, bool) {
  TAnsiStringArray entries;
  SplitToArray(list, ';', entries, true);
  for (const std::string& entry : entries)
    if (LocalMatchIPPattern(ip, entry)) return true;
  return false;
}

bool DefaultCallServiceCommand(uint8_t, int32_t, std::string& reply, const std::string&, const std::string&) {
  reply.clear();
  return false;
}

constexpr TRuntimeHooks kDefaults = {
    DefaultThreadLock,
    DefaultThreadUnlock,
    DefaultWriteLogLine,
    DefaultSaveStringToFileCached,
    DefaultServiceTypeName,
    LocalIsIPAddressOrMask,
    DefaultIPInList,
    DefaultCallServiceCommand,
};

TRuntimeHooks gHooks = kDefaults;

bool LooksLikeIPv6(std::string_view s) {
  size_t colons = 0;
  for (char c : s) colons += c == ':';
  return colons >= 2;
}

bool ParseNumber(std::string_view s, int base, uint32_t& value) {
  if (s.empty() || s.size() > 8) return false;
  value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    value = value * base + d;
  }
  return true;
}

// A field that is "*", a number or a range "low-high" holding value.
bool FieldMatches(std::string_view field, uint32_t value, int base) {
  if (field == "*") return true;
  const size_t dash = field.find('-');
  uint32_t low, high;
  if (dash == std::string_view::npos) return ParseNumber(field, base, low) && low == value;
  return ParseNumber(field.substr(0, dash), base, low) && ParseNumber(field.substr(dash + 1), base, high) &&
         low <= value && value <= high;
}

std::vector<std::string_view> SplitView(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t p = s.find(sep, from);
    out.push_back(s.substr(from, p == std::string_view::npos ? std::string_view::npos : p - from));
    if (p == std::string_view::npos) return out;
    from = p + 1;
  }
}

// The eight fields of an IPv6 pattern, "::" filled with "0" fields.
bool ExpandIPv6Fields(std::string_view pattern, std::vector<std::string_view>& fields) {
  static constexpr std::string_view kZero = "0";
  const size_t gap = pattern.find("::");
  if (gap == std::string_view::npos) {
    fields = SplitView(pattern, ':');
    return fields.size() == 8;
  }
  std::vector<std::string_view> head, tail;
  if (gap > 0) head = SplitView(pattern.substr(0, gap), ':');
  if (gap + 2 < pattern.size()) tail = SplitView(pattern.substr(gap + 2), ':');
  if (head.size() + tail.size() > 7) return false;
  fields = head;
  fields.insert(fields.end(), 8 - head.size() - tail.size(), kZero);
  fields.insert(fields.end(), tail.begin(), tail.end());
  return true;
}

bool IPv6Groups(const std::string& ip, std::array<uint32_t, 8>& groups) {
  in6_addr a;
  if (inet_pton(AF_INET6, ip.c_str(), &a) != 1) return false;
  for (int i = 0; i < 8; ++i) groups[i] = (a.s6_addr[2 * i] << 8) | a.s6_addr[2 * i + 1];
  return true;
}

bool IPv4Number(const std::string& ip, uint32_t& n) {
  in_addr a;
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  n = ntohl(a.s_addr);
  return true;
}

}  // namespace

TRuntimeHooks& RuntimeHooks() { return gHooks; }

void ResetRuntimeHooks() { gHooks = kDefaults; }

bool LocalIsIPAddressOrMask(const std::string& s) {
  if (s.empty()) return false;
  if (LooksLikeIPv6(s)) return true;
  auto edge = [](char c) { return (c >= '0' && c <= '9') || c == '*'; };
  if (s.size() < 6 || !edge(s.front()) || !edge(s.back())) return false;
  for (char c : s)
    if (!edge(c) && c != '-' && c != '.' && c != '/') return false;
  return true;
}

bool LocalMatchIPPattern(const std::string& ip, const std::string& pattern) {
  if (pattern.find_first_of("*-/") == std::string::npos) return ip == pattern;
  const size_t slash = pattern.find('/');
  if (slash != std::string::npos) {
    uint32_t bits;
    if (!ParseNumber(std::string_view(pattern).substr(slash + 1), 10, bits)) return false;
    const std::string net = pattern.substr(0, slash);
    if (LooksLikeIPv6(net)) {
      std::array<uint32_t, 8> a, n;
      if (bits > 128 || !IPv6Groups(ip, a) || !IPv6Groups(net, n)) return false;
      for (uint32_t i = 0; i < 8 && bits > 0; ++i) {
        const uint32_t take = bits >= 16 ? 16 : bits;
        const uint32_t mask = (0xFFFFu << (16 - take)) & 0xFFFFu;
        if ((a[i] & mask) != (n[i] & mask)) return false;
        bits -= take;
      }
      return true;
    }
    uint32_t a, n;
    if (bits > 32 || !IPv4Number(ip, a) || !IPv4Number(net, n)) return false;
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    return (a & mask) == (n & mask);
  }
  if (LooksLikeIPv6(ip)) {
    std::array<uint32_t, 8> groups;
    std::vector<std::string_view> fields;
    if (!IPv6Groups(ip, groups) || !ExpandIPv6Fields(pattern, fields)) return false;
    for (int i = 0; i < 8; ++i)
      if (!FieldMatches(fields[i], groups[i], 16)) return false;
    return true;
  }
  const std::vector<std::string_view> ipFields = SplitView(ip, '.'), fields = SplitView(pattern, '.');
  if (ipFields.size() != 4 || fields.size() != 4) return false;
  for (int i = 0; i < 4; ++i) {
    uint32_t value;
    if (!ParseNumber(ipFields[i], 10, value) || value > 255 || !FieldMatches(fields[i], value, 10)) return false;
  }
  return true;
}

void InitializeRuntimeHooks() {
  if (!gLocks) gLocks = new std::recursive_mutex[kHookedThreadLockCount];
}

void FinalizeRuntimeHooks() {
  delete[] gLocks;
  gLocks = nullptr;
}

}  // namespace gs
