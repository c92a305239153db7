#include "platform/DataFields.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace gs {

namespace {
constexpr const char* kFieldNotFound = "Field '%s' not found";

bool SameNameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names are mostly asked for as they are spelt.
  if (std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
// A hash of the name eight bytes at a time, every byte with its 0x20 bit
// set: names equal but for ASCII case hash alike (a few others do too,
// which only lengthens a probe).
uint32_t NameHash(std::string_view name) {
  constexpr uint64_t kCaseBits = 0x2020202020202020u, kMix = 0x9E3779B97F4A7C15u;
  uint64_t h = name.size() * kMix;
  for (size_t at = 0; at < name.size(); at += 8) {
    // The last word is padded with zero bytes.
    uint64_t word = 0;
    std::memcpy(&word, name.data() + at, std::min<size_t>(8, name.size() - at));
    h = (h ^ (word | kCaseBits)) * kMix;
    h ^= h >> 29;
  }
  return static_cast<uint32_t>(h ^ (h >> 32));
}
}  // namespace

int32_t TField::AsInteger() const { return static_cast<int32_t>(AsLargeInt()); }

int64_t TField::AsLargeInt() const {
  const std::string s = AsString();
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || end == s.c_str() || *end != '\0' || errno != 0)
    throw EConvertError("'" + s + "' is not a valid integer value");
  return v;
}

double TField::AsFloat() const {
  const std::string s = AsString();
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end == s.c_str() || *end != '\0') throw EConvertError("'" + s + "' is not a valid floating point value");
  return v;
}

TDateTime TField::AsDateTime() const { throw EConvertError("'" + AsString() + "' is not a valid date and time"); }

TField* TFields::Add(std::unique_ptr<TField> field) {
  FList.push_back(std::move(field));
  FNames.clear();
  return FList.back().get();
}

void TFields::IndexNames() const {
  // Open addressing at most half full, so a probe ends soon at a free slot.
  size_t size = 8;
  while (size < 2 * FList.size()) size *= 2;
  FNames.assign(size, TNameSlot());
  for (size_t i = 0; i < FList.size(); ++i) {
    const std::string& name = FList[i]->FieldName();
    const uint32_t hash = NameHash(name);
    TNameSlot& slot = FNames[SlotOf(name, hash)];
    if (slot.Field < 0)
      slot = {hash, static_cast<int32_t>(i), false};
    else
      slot.Shared = true;
  }
}

size_t TFields::SlotOf(std::string_view name, uint32_t hash) const {
  const size_t mask = FNames.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const TNameSlot& slot = FNames[at];
    if (slot.Field < 0 ||
        (slot.Hash == hash && SameNameNoCase(FList[static_cast<size_t>(slot.Field)]->FieldName(), name)))
      return at;
  }
}

int32_t TFields::UniqueIndexOf(std::string_view name) const {
  if (FList.empty()) return kNoField;
  if (FNames.empty()) IndexNames();
  const TNameSlot& slot = FNames[SlotOf(name, NameHash(name))];
  if (slot.Field < 0) return kNoField;
  return slot.Shared ? kSharedName : slot.Field;
}

TField* TFields::FindField(const std::string& name) const {
  for (const auto& f : FList)
    if (SameNameNoCase(f->FieldName(), name)) return f.get();
  return nullptr;
}

TField* TFields::FieldByName(const std::string& name) const {
  TField* f = FindField(name);
  if (!f) {
    std::string msg = kFieldNotFound;
    msg.replace(msg.find("%s"), 2, name);
    throw EDatabaseError(msg);
  }
  return f;
}

}  // namespace gs
