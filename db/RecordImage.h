// Records with a fixed binary layout (settings and account files, records
// that peers read) held as their byte image. Every field is a descriptor that
// names its record, offset and kind; the accessors read and write the bytes
// little-endian, and a descriptor that does not fit its record does not
// compile. A record never becomes a packed struct: its image is the only form.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace gs {

// Fixed-length string capacities (one length byte and the characters).
inline constexpr size_t kShortStringCapacity = 255;
inline constexpr size_t kVeryShortStringCapacity = 127;
inline constexpr size_t kVeryVeryShortStringCapacity = 63;
inline constexpr size_t kVeryVeryVeryShortStringCapacity = 31;

template <typename T>
inline constexpr bool kIsRecordScalar =
    std::is_same_v<T, uint8_t> || std::is_same_v<T, bool> || std::is_same_v<T, char> ||
    std::is_same_v<T, uint16_t> || std::is_same_v<T, int16_t> || std::is_same_v<T, uint32_t> ||
    std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
    std::is_same_v<T, double> || (std::is_enum_v<T> && sizeof(T) == 1);

// An integer, Boolean (one byte, 0 or 1), character, one-byte enumeration or
// 8-byte float.
template <typename Record, typename T, size_t Offset>
struct TScalarField {
  static_assert(kIsRecordScalar<T>, "not a stored scalar type");
  static constexpr size_t kOffset = Offset;
  static constexpr size_t kSize = std::is_same_v<T, bool> ? 1 : sizeof(T);
};

// A length-prefixed string: one length byte, then Capacity character bytes.
template <typename Record, size_t Offset, size_t Capacity>
struct TShortStringField {
  static_assert(Capacity >= 1 && Capacity <= kShortStringCapacity, "a length byte holds at most 255");
  static constexpr size_t kOffset = Offset;
  static constexpr size_t kCapacity = Capacity;
  static constexpr size_t kSize = Capacity + 1;
};

// A zero-terminated text in Size bytes (at most Size - 1 characters).
template <typename Record, size_t Offset, size_t Size>
struct TZTextField {
  static_assert(Size >= 1);
  static constexpr size_t kOffset = Offset;
  static constexpr size_t kSize = Size;
};

// Count single bytes read by index.
template <typename Record, size_t Offset, size_t Count>
struct TBytesField {
  static constexpr size_t kOffset = Offset;
  static constexpr size_t kCount = Count;
  static constexpr size_t kSize = Count;
};

// Count records of type Sub back to back (Count 1 for a single nested record).
template <typename Record, typename Sub, size_t Offset, size_t Count = 1>
struct TRecordField {
  static constexpr size_t kOffset = Offset;
  static constexpr size_t kCount = Count;
  static constexpr size_t kSize = Sub::kSize * Count;
};

// One row of a record's layout table.
struct TFieldSpan {
  const char* Name;
  size_t Offset;
  size_t Size;
};

// The first field of the table that starts before the previous one ends or
// runs past the record; nullptr when the layout holds. Tables list fields in
// offset order.
constexpr const char* LayoutFault(const TFieldSpan* fields, size_t count, size_t recordSize) {
  size_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    if (fields[i].Offset < end || fields[i].Size == 0 || fields[i].Offset + fields[i].Size > recordSize) {
      return fields[i].Name;
    }
    end = fields[i].Offset + fields[i].Size;
  }
  return nullptr;
}

template <typename Derived, size_t Size>
class TRecordImage {
public:
  static constexpr size_t kSize = Size;

  const uint8_t* Data() const { return FBytes.data(); }
  uint8_t* Data() { return FBytes.data(); }
  std::string_view Bytes() const { return {reinterpret_cast<const char*>(FBytes.data()), Size}; }
  // Takes an image of exactly kSize bytes; False, and nothing changed, for any other length.
  bool Assign(std::string_view bytes) {
    if (bytes.size() != Size) return false;
    std::memcpy(FBytes.data(), bytes.data(), Size);
    return true;
  }
  void Clear() { FBytes.fill(0); }
  bool operator==(const TRecordImage& other) const { return FBytes == other.FBytes; }

  // Where a field's bytes lie, for a reader that cannot afford a call.
  template <typename T, size_t O>
  constexpr const uint8_t* FieldBytes(TScalarField<Derived, T, O>) const {
    static_assert(O + TScalarField<Derived, T, O>::kSize <= Size, "field runs past the record");
    return FBytes.data() + O;
  }

  template <typename T, size_t O>
  T Get(TScalarField<Derived, T, O>) const {
    static_assert(O + TScalarField<Derived, T, O>::kSize <= Size, "field runs past the record");
    if constexpr (std::is_same_v<T, bool>) {
      return FBytes[O] != 0;
    } else if constexpr (std::is_enum_v<T>) {
      return static_cast<T>(FBytes[O]);
    } else if constexpr (std::is_same_v<T, double>) {
      return std::bit_cast<double>(LoadLE<uint64_t>(O));
    } else {
      return static_cast<T>(LoadLE<std::make_unsigned_t<T>>(O));
    }
  }
  template <typename T, size_t O>
  void Set(TScalarField<Derived, T, O>, std::type_identity_t<T> value) {
    static_assert(O + TScalarField<Derived, T, O>::kSize <= Size, "field runs past the record");
    if constexpr (std::is_same_v<T, bool>) {
      FBytes[O] = value ? 1 : 0;
    } else if constexpr (std::is_enum_v<T>) {
      FBytes[O] = static_cast<uint8_t>(value);
    } else if constexpr (std::is_same_v<T, double>) {
      StoreLE<uint64_t>(O, std::bit_cast<uint64_t>(value));
    } else {
      StoreLE<std::make_unsigned_t<T>>(O, static_cast<std::make_unsigned_t<T>>(value));
    }
  }

  // A length byte above the capacity (a damaged image) reads as the capacity.
  template <size_t O, size_t C>
  std::string Get(TShortStringField<Derived, O, C> field) const {
    return std::string(View(field));
  }
  // The value where it lies, for a reader that only compares it: valid while
  // the record lives and that field is not set.
  template <size_t O, size_t C>
  std::string_view View(TShortStringField<Derived, O, C>) const {
    static_assert(O + C + 1 <= Size, "field runs past the record");
    const size_t length = FBytes[O] < C ? FBytes[O] : C;
    return std::string_view(reinterpret_cast<const char*>(&FBytes[O + 1]), length);
  }
  // Cuts the value to the capacity; the bytes after it are cleared.
  template <size_t O, size_t C>
  void Set(TShortStringField<Derived, O, C>, std::string_view value) {
    static_assert(O + C + 1 <= Size, "field runs past the record");
    const size_t length = value.size() < C ? value.size() : C;
    FBytes[O] = static_cast<uint8_t>(length);
    std::memcpy(&FBytes[O + 1], value.data(), length);
    // A full field that ends the record clears nothing, from one past its
    // last byte: an address, not an element.
    std::memset(FBytes.data() + O + 1 + length, 0, C - length);
  }

  template <size_t O, size_t S>
  std::string Get(TZTextField<Derived, O, S>) const {
    static_assert(O + S <= Size, "field runs past the record");
    const char* text = reinterpret_cast<const char*>(&FBytes[O]);
    const void* nul = std::memchr(text, 0, S);
    return std::string(text, nul ? static_cast<const char*>(nul) - text : S);
  }
  template <size_t O, size_t S>
  void Set(TZTextField<Derived, O, S>, std::string_view value) {
    static_assert(O + S <= Size, "field runs past the record");
    const size_t length = value.size() < S - 1 ? value.size() : S - 1;
    std::memcpy(&FBytes[O], value.data(), length);
    std::memset(&FBytes[O + length], 0, S - length);
  }

  // Index past the count reads 0 and writes nothing.
  template <size_t O, size_t N>
  uint8_t Get(TBytesField<Derived, O, N>, size_t index) const {
    static_assert(O + N <= Size, "field runs past the record");
    return index < N ? FBytes[O + index] : 0;
  }
  template <size_t O, size_t N>
  void Set(TBytesField<Derived, O, N>, size_t index, uint8_t value) {
    static_assert(O + N <= Size, "field runs past the record");
    if (index < N) FBytes[O + index] = value;
  }

  // Index past the count reads an empty record and writes nothing.
  template <typename Sub, size_t O, size_t N>
  Sub Get(TRecordField<Derived, Sub, O, N>, size_t index = 0) const {
    static_assert(O + Sub::kSize * N <= Size, "field runs past the record");
    Sub sub;
    if (index < N) std::memcpy(sub.Data(), &FBytes[O + index * Sub::kSize], Sub::kSize);
    return sub;
  }
  template <typename Sub, size_t O, size_t N>
  void Set(TRecordField<Derived, Sub, O, N>, const Sub& value, size_t index = 0) {
    static_assert(O + Sub::kSize * N <= Size, "field runs past the record");
    if (index < N) std::memcpy(&FBytes[O + index * Sub::kSize], value.Data(), Sub::kSize);
  }

private:
  template <typename U>
  U LoadLE(size_t at) const {
    U value = 0;
    for (size_t i = 0; i < sizeof(U); ++i) value |= static_cast<U>(static_cast<U>(FBytes[at + i]) << (8 * i));
    return value;
  }
  template <typename U>
  void StoreLE(size_t at, U value) {
    for (size_t i = 0; i < sizeof(U); ++i) FBytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }

  std::array<uint8_t, Size> FBytes{};
};

// Declares one field of a record from an X-macro list entry
// X(Kind, Name, Offset, Arg...): Scalar (type), String (capacity), ZText
// (size), Bytes (count), Record (type[, count]).
#define GS_RECORD_FIELD_TYPE_Scalar(Self, O, ...) ::gs::TScalarField<Self, __VA_ARGS__, O>
#define GS_RECORD_FIELD_TYPE_String(Self, O, C) ::gs::TShortStringField<Self, O, C>
#define GS_RECORD_FIELD_TYPE_ZText(Self, O, S) ::gs::TZTextField<Self, O, S>
#define GS_RECORD_FIELD_TYPE_Bytes(Self, O, N) ::gs::TBytesField<Self, O, N>
#define GS_RECORD_FIELD_TYPE_Record(Self, O, ...) ::gs::TRecordField<Self, __VA_ARGS__, O>
#define GS_RECORD_FIELD_TYPE_RecordArray(Self, O, Sub, N) ::gs::TRecordField<Self, Sub, O, N>
#define GS_RECORD_FIELD_DECLARE(Kind, Name, O, ...) \
  static constexpr GS_RECORD_FIELD_TYPE_##Kind(Self, O, __VA_ARGS__) Name{};
#define GS_RECORD_FIELD_SPAN(Kind, Name, O, ...) \
  ::gs::TFieldSpan{#Name, O, GS_RECORD_FIELD_TYPE_##Kind(Self, O, __VA_ARGS__)::kSize},

// Inside a record class: the fields and the layout table of the list, and the
// static check that they fit without overlapping.
#define GS_RECORD_LAYOUT(Record, List)                                                         \
  using Self = Record;                                                                         \
  List(GS_RECORD_FIELD_DECLARE) static constexpr ::gs::TFieldSpan kLayout[] = {List(GS_RECORD_FIELD_SPAN)}; \
  static constexpr size_t kFieldCount = sizeof(kLayout) / sizeof(kLayout[0]);

#define GS_RECORD_LAYOUT_CHECK(Record) \
  static_assert(::gs::LayoutFault(Record::kLayout, Record::kFieldCount, Record::kSize) == nullptr, \
                #Record ": fields overlap or run past the record")

}  // namespace gs
