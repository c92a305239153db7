// Part of unit DomainUnit (internal): the name index of the domain list, a
// map from a domain name, compared without case, to a positive number (the
// domain's index + 1). Open addressing with linear probing over 16-byte
// slots and the keys back to back in one buffer, so a lookup of a name that
// is not there reads one slot run and a hit one slot and one key, without
// lower-casing or copying the name it is given. No locking: the unit holds
// thread lock 7 around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gs {

// A hash of the name's bytes with ASCII letters folded to lower case.
uint64_t HashNameNoCase(std::string_view name);

class TDomainNameIndex {
public:
  // The value stored for the name, 0 when there is none.
  int32_t Find(std::string_view name) const;
  // Stores the name (lower-cased) with a positive value, replacing the value
  // of a name already there. An empty name or a value below 1 is ignored.
  void Put(std::string_view name, int32_t value);
  // Removes the name; with onlyValue above 0 only when it maps to that value.
  bool Remove(std::string_view name, int32_t onlyValue = 0);
  void Clear();
  size_t Count() const { return FCount; }

private:
  struct TSlot {
    uint32_t Hash = 0;
    int32_t Value = 0;  // 0: free
    uint32_t KeyAt = 0;
    uint32_t KeyLength = 0;
  };
  // The slot holding the name, or the free slot that ends its run.
  size_t Locate(std::string_view name, uint32_t hash) const;
  bool KeyEquals(const TSlot& slot, std::string_view name) const;
  // Rehashes into room for at least minCount names, dropping unused key bytes.
  void Rebuild(size_t minCount);

  std::vector<TSlot> FSlots;  // a power of two, or empty
  std::string FKeys;          // lower-cased keys back to back
  size_t FCount = 0;
  size_t FUnusedKeyBytes = 0;
};

}  // namespace gs
