#include "mailflow/IPConnectionCounterUnit.h"

#include <algorithm>
#include <exception>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "net/SocketsUnit.h"

namespace gs {

namespace {

TIPConnectionCounter* gCounter = nullptr;

// The hash key of an address or range: ASCII letters lowered (IPv6 texts
// may come in either case). Addresses seldom hold a letter, so the text is
// copied only when one does.
std::string Key(const std::string& text) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return text;
  std::string key = text;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Replaced(const std::string& text, char from, const char* to) {
  std::string out;
  for (char c : text) {
    if (c == from) out += to;
    else out += c;
  }
  return out;
}

}  // namespace

bool IPv4ToNumber(const std::string& Text, uint32_t& Value) {
  uint32_t value = 0;
  size_t start = 0;
  int parts = 0;
  while (true) {
    const size_t dot = Text.find('.', start);
    const std::string part = Text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (++parts > 4 || !AllDigits(part) || part.size() > 3) return false;
    const uint32_t number = static_cast<uint32_t>(std::stoul(part));
    if (number > 255) return false;
    value = value * 256 + number;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Missing trailing parts count as 0.
  for (; parts < 4; ++parts) value *= 256;
  Value = value;
  return true;
}

TIPv4Range ParseIPv4Range(const std::string& Text) {
  TIPv4Range range;
  const size_t slash = Text.find('/');
  if (slash != std::string::npos) {
    const std::string net = Text.substr(0, slash), suffix = Text.substr(slash + 1);
    uint32_t mask = 0;
    if (suffix.find('.') != std::string::npos) {
      if (!IPv4ToNumber(Replaced(suffix, '*', "0"), mask)) return range;
    } else {
      // A prefix length that is no decimal number up to 32 matches nothing.
      if (!AllDigits(suffix) || suffix.size() > 2) return range;
      const int bits = std::stoi(suffix);
      if (bits > 32) return range;
      mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    }
    if (!IPv4ToNumber(net, range.Net)) return range;
    range.Mask = mask;
    range.Masked = range.Valid = true;
  } else if (const size_t dash = Text.find('-'); dash != std::string::npos) {
    range.Valid = IPv4ToNumber(Text.substr(0, dash), range.Low) && IPv4ToNumber(Text.substr(dash + 1), range.High);
  } else if (Text.find('*') != std::string::npos) {
    range.Valid = IPv4ToNumber(Replaced(Text, '*', "0"), range.Low) &&
                  IPv4ToNumber(Replaced(Text, '*', "255"), range.High);
  }
  return range;
}

TCountInfo& TIPConnectionCounter::AddEntry(const std::string& key, const std::string& IP, int32_t Limit,
                                           bool FromBypass) {
  return IPCounts.try_emplace(key, IP, Limit, FromBypass).first->second;
}

const TIPConnectionCounter::TRangeEntry* TIPConnectionCounter::FindRange(const std::string& IP) const {
  if (IPRanges.empty()) return nullptr;
  uint32_t address = 0;
  if (!IPv4ToNumber(IP, address)) return nullptr;
  for (const TRangeEntry& entry : IPRanges)
    if (entry.Range.Contains(address)) return &entry;
  return nullptr;
}

bool TIPConnectionCounter::RequireConnection(const std::string& IP, int32_t DefaultLimit) {
  try {
    const std::string key = Key(IP);
    std::lock_guard<std::mutex> guard(CS);
    TCountInfo* info;
    if (auto it = IPCounts.find(key); it != IPCounts.end()) {
      info = &it->second;
    } else {
      const TRangeEntry* range = FindRange(IP);
      info = &AddEntry(key, IP, range ? range->Info.GetLimit() : DefaultLimit, false);
    }
    const int32_t limit = info->GetLimit();
    const bool allowed = limit == 0 || (limit > 0 && info->GetCount() < limit);
    info->IncreaseCount();
    return allowed;
  } catch (const std::exception&) {
    // Only memory can run out here; the connection is refused and nothing
    // was counted (a release finds no entry and does nothing).
    return false;
  }
}

void TIPConnectionCounter::ReleaseConnection(const std::string& IP) {
  const std::string key = Key(IP);
  std::lock_guard<std::mutex> guard(CS);
  const auto it = IPCounts.find(key);
  if (it == IPCounts.end()) return;
  it->second.DecreaseCount();
  if (it->second.GetCount() <= 0 && !it->second.FromBypassFile()) IPCounts.erase(it);
}

void TIPConnectionCounter::LoadBypassFile(const std::string& FN) {
  if (!FileExistsUtf8(FN, true)) return;
  // Read outside the lock; a reload while connections are counted only
  // waits for the additions.
  TAnsiStringArray lines;
  SplitToArray(LoadFileToString(FN, false, true, true), '\n', lines, false);
  std::lock_guard<std::mutex> guard(CS);
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t semicolon = line.find(';');
    if (semicolon == std::string::npos) continue;
    const std::string left = line.substr(0, semicolon);
    const int32_t limit = AnsiToInt(line.substr(semicolon + 1));
    const std::string key = Key(left);
    if (IsIPAddress(left) && IPCounts.find(key) == IPCounts.end()) {
      AddEntry(key, left, limit, true);
    } else if (RangeKeys.find(key) == RangeKeys.end()) {
      RangeKeys.emplace(key, IPRanges.size());
      IPRanges.push_back({TCountInfo(left, limit, true), ParseIPv4Range(left)});
    }
  }
}

bool TIPConnectionCounter::GetCountInfo(const std::string& IP, int32_t& Limit, int32_t& Count) {
  std::lock_guard<std::mutex> guard(CS);
  const auto it = IPCounts.find(Key(IP));
  if (it == IPCounts.end()) return false;
  Limit = it->second.GetLimit();
  Count = it->second.GetCount();
  return true;
}

bool TIPConnectionCounter::GetIPRangeInfo(const std::string& IP, int32_t& Limit) {
  std::lock_guard<std::mutex> guard(CS);
  const TRangeEntry* range = FindRange(IP);
  if (!range) return false;
  Limit = range->Info.GetLimit();
  return true;
}

void TIPConnectionCounter::AddIP(const std::string& IP, int32_t Limit) {
  std::lock_guard<std::mutex> guard(CS);
  AddEntry(Key(IP), IP, Limit, false);
}

TIPConnectionCounter* IPConnectionCounter() { return gCounter; }

void InitializeIPConnectionCounterUnit() {
  if (!gCounter) gCounter = new TIPConnectionCounter;
}

void FinalizeIPConnectionCounterUnit() {
  delete gCounter;
  gCounter = nullptr;
}

}  // namespace gs
