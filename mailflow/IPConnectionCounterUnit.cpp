/*
 * Counts connections per client address in one open-addressed table and answers whether another
 * may be opened. RequireConnection, ReleaseConnection, AddIP and GetCountInfo first turn the
 * address into a hashed key, then take CS and work on the key's slot; range texts are parsed into
 * numbers and searched in order. An address's limit is settled when its entry is added and stays
 * until the entry is forgotten, so ranges are consulted only for addresses without a live entry.
 * Slots are marked gone rather than emptied, which keeps probe runs whole until a rebuild drops
 * them.
 */
#include "mailflow/IPConnectionCounterUnit.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "net/SocketsUnit.h"

namespace gs {

namespace {

// Owned by the initialize and finalize functions at the end. The pointer has no lock, so both must
// run while no other thread uses the counter.
TIPConnectionCounter* gCounter = nullptr;

constexpr size_t kSweepAfter = 4096;

// Without a branch a byte, so that the scan of an address is a few
// instructions.
bool HasUpperCase(std::string_view text) {
  bool upper = false;
  // The cast wraps values below 'A' to large numbers, so one compare covers both ends: 'A' to 'Z'
  // give 0 to 25, while '.' gives 237 and 'a' gives 32.
  for (const char c : text) upper |= static_cast<unsigned char>(c - 'A') < 26;
  return upper;
}

// Compared in place, eight bytes a step: keys are short, and a library
// call would cost more than the compare.
bool SameKey(const std::string& stored, std::string_view key) {
  if (stored.size() != key.size()) return false;
  const char* a = stored.data();
  const char* b = key.data();
  size_t at = 0;
  for (; at + 8 <= key.size(); at += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + at, 8);
    std::memcpy(&y, b + at, 8);
    if (x != y) return false;
  }
  for (; at < key.size(); ++at)
    if (a[at] != b[at]) return false;
  return true;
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

// Each part shifts the earlier ones up a byte: "10.1" gives 10 * 256 + 1 = 2561, and the two
// missing parts multiply it to 0x0A010000. Value is written only on success.
bool IPv4ToNumber(const std::string& Text, uint32_t& Value) {
  uint32_t value = 0;
  size_t start = 0;
  int parts = 0;
  while (true) {
    const size_t dot = Text.find('.', start);
    const std::string part = Text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // These checks must precede std::stoul, which would throw on an empty or non-numeric part or
    // on one too long for its type. An empty part, as in "10..1" or after a trailing dot, fails
    // here too.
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
      // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0, whose empty
      // mask matches every IPv4 address. For 16 the result is 0xFFFF0000.
      mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    }
    if (!IPv4ToNumber(net, range.Net)) return range;
    range.Mask = mask;
    range.Masked = range.Valid = true;
  } else if (const size_t dash = Text.find('-'); dash != std::string::npos) {
    // Both ends are inclusive. Reversed ends still parse, but then no address satisfies both
    // compares in Contains.
    range.Valid = IPv4ToNumber(Text.substr(0, dash), range.Low) && IPv4ToNumber(Text.substr(dash + 1), range.High);
  } else if (Text.find('*') != std::string::npos) {
    range.Valid = IPv4ToNumber(Replaced(Text, '*', "0"), range.Low) &&
                  IPv4ToNumber(Replaced(Text, '*', "255"), range.High);
  }
  return range;
}

// Eight bytes a step, each step multiplied in; addresses are short, so the
// tail is gathered byte by byte rather than copied.
size_t TIPConnectionCounter::KeyHash(std::string_view key) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
  size_t at = 0;
  for (; at + 8 <= key.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  // At most seven bytes remain, so the largest shift is 48 bits.
  for (size_t i = at; i < key.size(); ++i) tail |= uint64_t{bytes[i]} << (8 * (i - at));
  h = (h ^ tail) * 0x94D049BB133111EBull;
  return static_cast<size_t>(h ^ (h >> 31));
}

// Addresses seldom hold a letter: the text itself is the key then.
TIPConnectionCounter::TKeyRef TIPConnectionCounter::Key(const std::string& text, std::string& lowered) {
  std::string_view key = text;
  if (HasUpperCase(text)) {
    lowered = text;
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    key = lowered;
  }
  const size_t hash = KeyHash(key);
  // Hash 0 marks a slot never used, so a key that hashes to 0 takes 1 instead. SameKey settles any
  // clash this causes.
  return {key, hash == 0 ? 1 : hash};
}

// Returns gone slots as well, so callers must check Gone. The mask replaces a modulo because
// capacities are powers of two, and the probe ends because at least half the slots are never used.
TIPConnectionCounter::TSlot* TIPConnectionCounter::TCountTable::Find(const TKeyRef& key) {
  if (FSlots.empty()) return nullptr;
  const size_t mask = FSlots.size() - 1;
  for (size_t i = key.Hash & mask;; i = (i + 1) & mask) {
    TSlot& slot = FSlots[i];
    if (slot.Hash == 0) return nullptr;
    if (slot.Hash == key.Hash && SameKey(FKeys[slot.KeyIndex], key.Text)) return &slot;
  }
}

TIPConnectionCounter::TSlot& TIPConnectionCounter::TCountTable::Insert(const TKeyRef& key) {
  // FUsed includes gone slots, since they lengthen probe runs too. With 16 slots the ninth key
  // makes 18 > 16 and doubles the table. Growing moves the slots, so earlier slot pointers no
  // longer hold.
  if ((FUsed + 1) * 2 > FSlots.size()) Grow(std::max<size_t>(16, FSlots.size() * 2));
  const size_t mask = FSlots.size() - 1;
  size_t i = key.Hash & mask;
  while (FSlots[i].Hash != 0) i = (i + 1) & mask;
  TSlot& slot = FSlots[i];
  slot = TSlot();
  slot.Hash = key.Hash;
  slot.KeyIndex = static_cast<uint32_t>(FKeys.size());
  FKeys.emplace_back(key.Text);
  ++FUsed;
  return slot;
}

// Capacity must be a power of two with room for the live slots. Stored hashes are reused, so no
// text is hashed again, but key indexes are renumbered because the keys of gone slots are dropped.
void TIPConnectionCounter::TCountTable::Grow(size_t capacity) {
  std::vector<TSlot> old = std::move(FSlots);
  std::vector<std::string> oldKeys = std::move(FKeys);
  FSlots.assign(capacity, TSlot());
  FKeys.clear();
  FUsed = 0;
  FGone = 0;
  const size_t mask = capacity - 1;
  for (const TSlot& slot : old) {
    if (slot.Hash == 0 || slot.Gone) continue;
    size_t i = slot.Hash & mask;
    while (FSlots[i].Hash != 0) i = (i + 1) & mask;
    FSlots[i] = slot;
    FSlots[i].KeyIndex = static_cast<uint32_t>(FKeys.size());
    FKeys.push_back(std::move(oldKeys[slot.KeyIndex]));
    ++FUsed;
  }
}

void TIPConnectionCounter::TCountTable::Forget(TSlot& slot) {
  slot.Gone = true;
  // Rebuilt once the gone slots outnumber the live ones (and a few
  // thousand): memory stays in proportion to the addresses connected.
  if (++FGone <= kSweepAfter || FGone * 2 <= FUsed) return;
  // The extra 2 leaves room for one more insertion without growing. With 10000 used slots the
  // rebuild comes at the 5001st gone one: 4999 live slots need 10000, so the capacity becomes
  // 16384.
  size_t capacity = 16;
  while (capacity < (FUsed - FGone) * 2 + 2) capacity *= 2;
  Grow(capacity);
}

// The slot still has its hash and key, and FUsed never stopped counting it, so only the gone count
// changes.
void TIPConnectionCounter::TCountTable::Revive(TSlot& slot) {
  slot.Gone = false;
  --FGone;
}

TIPConnectionCounter::TSlot* TIPConnectionCounter::Live(const TKeyRef& key) {
  TSlot* slot = IPCounts.Find(key);
  return slot && !slot->Gone ? slot : nullptr;
}

TIPConnectionCounter::TSlot& TIPConnectionCounter::AddEntry(const TKeyRef& key, TSlot* found, int32_t Limit,
                                                            bool FromBypass) {
  TSlot* slot = found;
  if (!slot) {
    slot = &IPCounts.Insert(key);
  } else if (slot->Gone) {
    IPCounts.Revive(*slot);
  } else {
    return *slot;
  }
  // A revived slot still carries the values of its earlier use, so all three are set afresh.
  slot->Limit = Limit;
  slot->Count = 0;
  slot->Bypass = FromBypass;
  return *slot;
}

// The caller holds CS. The first match wins, so the order of the file's lines decides between
// overlapping ranges.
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
    std::string lowered;
    const TKeyRef key = Key(IP, lowered);
    std::lock_guard<std::mutex> guard(CS);
    TSlot* slot = IPCounts.Find(key);
    if (!slot || slot->Gone) {
      const TRangeEntry* range = FindRange(IP);
      slot = &AddEntry(key, slot, range ? range->Info.GetLimit() : DefaultLimit, false);
    }
    const int32_t limit = slot->Limit;
    // With a limit of 2, counts 0 and 1 pass and the third request is refused, yet the count still
    // becomes 3. Refused connections therefore need their release as well, or the address stays
    // over its limit.
    const bool allowed = limit == 0 || (limit > 0 && slot->Count < limit);
    ++slot->Count;
    return allowed;
  } catch (const std::exception&) {
    // Only memory can run out here; the connection is refused and nothing
    // was counted (a release finds no entry and does nothing).
    return false;
  }
}

void TIPConnectionCounter::ReleaseConnection(const std::string& IP) {
  std::string lowered;
  const TKeyRef key = Key(IP, lowered);
  std::lock_guard<std::mutex> guard(CS);
  TSlot* slot = IPCounts.Find(key);
  if (!slot || slot->Gone) return;
  if (slot->Count > 0) --slot->Count;
  // Entries made by AddIP are forgotten here too, as they lack the bypass mark. Forget may rebuild
  // the table, so slot must not be used after it.
  if (slot->Count <= 0 && !slot->Bypass) IPCounts.Forget(*slot);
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
    std::string lowered;
    const TKeyRef key = Key(left, lowered);
    TSlot* slot = IPCounts.Find(key);
    // An address that already has a live slot goes on to the next branch. Its text parses to no
    // valid range, so the entry added there matches nothing and the live slot keeps its limit.
    if (IsIPAddress(left) && (!slot || slot->Gone)) {
      AddEntry(key, slot, limit, true);
    } else if (RangeKeys.find(std::string(key.Text)) == RangeKeys.end()) {
      // The size taken before push_back is the index the new range gets. The first line with a
      // given text wins, within a file and across reloads.
      RangeKeys.emplace(std::string(key.Text), IPRanges.size());
      IPRanges.push_back({TCountInfo(left, limit, true), ParseIPv4Range(left)});
    }
  }
}

bool TIPConnectionCounter::GetCountInfo(const std::string& IP, int32_t& Limit, int32_t& Count) {
  std::string lowered;
  const TKeyRef key = Key(IP, lowered);
  std::lock_guard<std::mutex> guard(CS);
  const TSlot* slot = Live(key);
  if (!slot) return false;
  Limit = slot->Limit;
  Count = slot->Count;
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
  std::string lowered;
  const TKeyRef key = Key(IP, lowered);
  std::lock_guard<std::mutex> guard(CS);
  TSlot* slot = IPCounts.Find(key);
  // Passing the gone slot on lets AddEntry revive it; a second slot for the same key would break
  // the rule of one slot a key.
  if (!slot || slot->Gone) AddEntry(key, slot, Limit, false);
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
