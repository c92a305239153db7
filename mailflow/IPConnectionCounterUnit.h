// Unit IPConnectionCounterUnit: how many connections one client address may
// hold at once. A service asks RequireConnection when a client connects and
// calls ReleaseConnection, for the same address, when the connection ends,
// whether it was allowed or not. An address's limit is the one the bypass
// file gives it, else the limit of the first range of that file holding it,
// else the caller's default; 0 means no limit, a negative limit refuses
// every connection.
//
// Bypass file: one entry a line, an address or an IPv4 range, ";", and the
// limit (its leading digits; 0 when none). Lines without ";" are skipped.
// Ranges: "10.0.0.1-10.0.0.99", "192.168.*.*", "10.1/16" (missing parts
// are 0) and "10.1.0.0/255.255.0.0" (a "*" in the mask is 0). A range that
// does not read as one of these, a plain address among them, matches
// nothing; an IPv6 client never matches a range.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gs {

// One counted address, or one range with its limit.
class TCountInfo {
public:
  TCountInfo(std::string IP, int32_t Limit, bool FromBypass) : FLimit(Limit), FBypass(FromBypass), FIP(std::move(IP)) {}
  void IncreaseCount() { ++FCount; }
  // Never below 0.
  void DecreaseCount() {
    if (FCount > 0) --FCount;
  }
  int32_t GetCount() const { return FCount; }
  int32_t GetLimit() const { return FLimit; }
  const std::string& GetIP() const { return FIP; }
  // An address of the bypass file: kept when its count returns to 0.
  bool FromBypassFile() const { return FBypass; }

private:
  int32_t FLimit;
  int32_t FCount = 0;
  bool FBypass;
  std::string FIP;
};

// An IPv4 range as the bypass file's forms read: addresses from Low to High,
// or those equal to Net under Mask.
struct TIPv4Range {
  bool Valid = false;
  bool Masked = false;
  uint32_t Low = 0, High = 0;
  uint32_t Net = 0, Mask = 0;
  bool Contains(uint32_t address) const {
    if (!Valid) return false;
    return Masked ? (address & Mask) == (Net & Mask) : address >= Low && address <= High;
  }
};

// "a.b.c.d" with at most four decimal parts of 0 to 255, missing trailing
// parts 0; False for anything else.
bool IPv4ToNumber(const std::string& Text, uint32_t& Value);
// The range a text stands for (Valid clear when it stands for none).
TIPv4Range ParseIPv4Range(const std::string& Text);

class TIPConnectionCounter {
public:
  TIPConnectionCounter() = default;
  TIPConnectionCounter(const TIPConnectionCounter&) = delete;
  TIPConnectionCounter& operator=(const TIPConnectionCounter&) = delete;

  // True when the connection is allowed; the address's count rises by one
  // in every case. Never raises.
  bool RequireConnection(const std::string& IP, int32_t DefaultLimit);
  // The count falls by one (not below 0); at 0 the address is forgotten,
  // unless the bypass file gave it its limit.
  void ReleaseConnection(const std::string& IP);
  // Adds the file's addresses and ranges; entries already there are kept as
  // they are. A missing file adds nothing.
  void LoadBypassFile(const std::string& FN);
  // The address's limit and count; False (outs unchanged) when it has no
  // entry.
  bool GetCountInfo(const std::string& IP, int32_t& Limit, int32_t& Count);
  // The limit of the first range that holds the address; False when none.
  bool GetIPRangeInfo(const std::string& IP, int32_t& Limit);
  // A counted entry with count 0 (an entry there already is kept).
  void AddIP(const std::string& IP, int32_t Limit);

private:
  struct TRangeEntry {
    TCountInfo Info;
    TIPv4Range Range;
  };
  // A key with its hash, computed before the lock is taken, so that the
  // lock is held for the table's work only.
  struct TKeyRef {
    std::string_view Text;
    size_t Hash;
  };
  static size_t KeyHash(std::string_view key);
  // The key of an address or range text: ASCII letters lowered (IPv6 texts
  // come in either case), into Lowered when there are any. Addresses are
  // counted under their keys.
  static TKeyRef Key(const std::string& text, std::string& lowered);

  // The addresses' TCountInfo records, packed into slots of an
  // open-addressed table (linear probing, at most half full): a lookup
  // reads a run of 24-byte slots, and the address texts, kept apart and
  // never written while they are in use, only to confirm a matching hash.
  // A forgotten address keeps its slot, marked Gone, and counts as absent:
  // connections come and go far more often than addresses, and the table
  // is rebuilt only when the gone slots pile up.
  struct TSlot {
    uint64_t Hash = 0;  // 0: never used
    int32_t Limit = 0;
    int32_t Count = 0;
    uint32_t KeyIndex = 0;
    bool Bypass = false;
    bool Gone = false;
  };
  class TCountTable {
  public:
    TSlot* Find(const TKeyRef& key);
    // A slot for a key not in the table.
    TSlot& Insert(const TKeyRef& key);
    // Marks the slot gone; the table may be rebuilt (slots move).
    void Forget(TSlot& slot);
    void Revive(TSlot& slot);

  private:
    // Rebuilt with the slots that are not gone.
    void Grow(size_t capacity);
    std::vector<TSlot> FSlots;
    std::vector<std::string> FKeys;
    size_t FUsed = 0;
    size_t FGone = 0;
  };

  // The live slot of the key, or null.
  TSlot* Live(const TKeyRef& key);
  // A live slot for the key: Found (the key's slot or null, as Find gave
  // it) when it is live, else a gone slot taken again or a new one.
  TSlot& AddEntry(const TKeyRef& key, TSlot* Found, int32_t Limit, bool FromBypass);
  const TRangeEntry* FindRange(const std::string& IP) const;

  std::mutex CS;
  // By address, ASCII case ignored (the key is lower-cased).
  TCountTable IPCounts;
  // In the order the file gave them; RangeKeys holds their lower-cased texts.
  std::vector<TRangeEntry> IPRanges;
  std::unordered_map<std::string, size_t> RangeKeys;
};

// The process's counter: made by the unit's start-up (null before and
// after).
TIPConnectionCounter* IPConnectionCounter();

void InitializeIPConnectionCounterUnit();
void FinalizeIPConnectionCounterUnit();

}  // namespace gs
