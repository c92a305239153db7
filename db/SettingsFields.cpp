/*
 * Reads and writes the fields of a mail server record as text, driven by a table built from the
 * record's own field list. A caller finds a descriptor by name or walks the table, then passes it
 * with the record to SettingsFieldText or SetSettingsFieldText. Both work directly on the record's
 * bytes at the descriptor's offset, with numbers held little-endian. A value that does not fit its
 * field is refused with a message, and the record stays as it was.
 */
#include "db/SettingsFields.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

#include "Components/Lib/StringUnitCore.h"

namespace gs {

namespace {

using T = TSettingsFieldType;

// Maps a stored C++ type to its field kind at compile time. Enumerations count as Byte, and a type
// matched by no branch falls through to Double.
template <typename V>
constexpr T ScalarType() {
  if constexpr (std::is_same_v<V, bool>) return T::Boolean;
  else if constexpr (std::is_same_v<V, char>) return T::Character;
  else if constexpr (std::is_same_v<V, uint8_t> || std::is_enum_v<V>) return T::Byte;
  else if constexpr (std::is_same_v<V, int16_t>) return T::Int16;
  else if constexpr (std::is_same_v<V, uint16_t>) return T::UInt16;
  else if constexpr (std::is_same_v<V, int32_t>) return T::Int32;
  else if constexpr (std::is_same_v<V, uint32_t>) return T::UInt32;
  else if constexpr (std::is_same_v<V, int64_t>) return T::Int64;
  else if constexpr (std::is_same_v<V, uint64_t>) return T::UInt64;
  else return T::Double;
}

// Each row holds name, offset, size in bytes, kind and text capacity. A String takes one byte more
// than its capacity for the length, a ZText one character less than its size for the terminator;
// the other kinds carry capacity 0.
#define GS_SETTINGS_FIELD_Scalar(Name, O, V) {#Name, O, TScalarField<TMailServer, V, O>::kSize, ScalarType<V>(), 0},
#define GS_SETTINGS_FIELD_String(Name, O, C) {#Name, O, C + 1, T::ShortString, C},
#define GS_SETTINGS_FIELD_ZText(Name, O, S) {#Name, O, S, T::ZText, S - 1},
#define GS_SETTINGS_FIELD_Bytes(Name, O, N) {#Name, O, N, T::Raw, 0},
#define GS_SETTINGS_FIELD_Record(Name, O, Sub) {#Name, O, Sub::kSize, T::Raw, 0},
#define GS_SETTINGS_FIELD(Kind, Name, O, ...) GS_SETTINGS_FIELD_##Kind(Name, O, __VA_ARGS__)

constexpr TSettingsField kFields[] = {GS_MAIL_SERVER_FIELDS(GS_SETTINGS_FIELD)};
// Fails the build when the table and the record disagree on the number of fields.
static_assert(std::size(kFields) == TMailServer::kFieldCount);

// Lowest byte first: the bytes 34 12 (hex) give 0x1234, or 4660. The size must not exceed 8.
uint64_t LoadLE(const uint8_t* at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
  return value;
}

void StoreLE(uint8_t* at, size_t size, uint64_t value) {
  for (size_t i = 0; i < size; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Moves the field's sign bit to bit 63, then shifts back so that it fills the upper bits: 0xFFFE
// with size 2 shifts by 48 and gives -2. Size must be 1 to 8.
int64_t SignExtend(uint64_t value, size_t size) {
  const unsigned shift = static_cast<unsigned>(64 - 8 * size);
  return static_cast<int64_t>(value << shift) >> shift;
}

// The whole text must be one number: empty text, a leading space or plus sign, trailing characters
// and values outside V are refused.
template <typename V>
bool ParseNumber(std::string_view text, V& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty();
}

std::string Refusal(const TSettingsField& field, std::string_view text) {
  return std::string(field.Name) + ": \"" + std::string(text) + "\" is not a " + SettingsFieldTypeText(field);
}

}  // namespace

std::span<const TSettingsField> SettingsFields() { return kFields; }

// The name must match exactly, case included; an unknown name gives nullptr.
const TSettingsField* FindSettingsField(std::string_view name) {
  for (const TSettingsField& field : kFields)
    if (name == field.Name) return &field;
  return nullptr;
}

std::string SettingsFieldTypeText(const TSettingsField& field) {
  switch (field.Type) {
    case T::Boolean: return "Boolean (0 or 1)";
    case T::Character: return "single character";
    case T::Byte: return "8-bit unsigned number";
    case T::Int16: return "16-bit signed number";
    case T::UInt16: return "16-bit unsigned number";
    case T::Int32: return "32-bit signed number";
    case T::UInt32: return "32-bit unsigned number";
    case T::Int64: return "64-bit signed number";
    case T::UInt64: return "64-bit unsigned number";
    case T::Double: return "floating-point number";
    case T::ShortString:
    case T::ZText: return "text of at most " + std::to_string(field.Capacity) + " characters";
    case T::Raw: return "hexadecimal image of " + std::to_string(field.Size) + " bytes";
  }
  return {};
}

std::string SettingsFieldText(const TMailServer& record, const TSettingsField& field) {
  const uint8_t* at = record.Data() + field.Offset;
  // Only kinds up to Double in the enumeration's order are loaded as a number. A text or raw field
  // can exceed 8 bytes, which LoadLE would shift out of range, so such kinds must stay after
  // Double.
  const uint64_t bits = field.Type <= T::Double ? LoadLE(at, field.Size) : 0;
  switch (field.Type) {
    case T::Boolean: return at[0] ? "1" : "0";
    case T::Character: return std::string(1, static_cast<char>(at[0]));
    case T::Byte:
    case T::UInt16:
    case T::UInt32:
    case T::UInt64: return std::to_string(bits);
    case T::Int16:
    case T::Int32:
    case T::Int64: return std::to_string(SignExtend(bits, field.Size));
    case T::Double: {
      double value = 0;
      std::memcpy(&value, &bits, sizeof value);
      // The shortest text that reads back as the same double needs at most 24 characters, so 32
      // are enough.
      char text[32];
      const auto result = std::to_chars(text, text + sizeof text, value);
      return std::string(text, result.ptr);
    }
    case T::ShortString: {
      // A length byte above the capacity is cut to it, so the read stays inside the field.
      const size_t length = at[0] < field.Capacity ? at[0] : field.Capacity;
      return std::string(reinterpret_cast<const char*>(at + 1), length);
    }
    case T::ZText: {
      // Without a terminator the text is the full field, never bytes beyond it.
      const void* nul = std::memchr(at, 0, field.Size);
      return std::string(reinterpret_cast<const char*>(at),
                         nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - at) : field.Size);
    }
    case T::Raw: {
      std::string text;
      for (size_t i = 0; i < field.Size; ++i) {
        // High digit first, so the byte 0x12 becomes "12".
        text += HexDigitChar(at[i] >> 4, true);
        text += HexDigitChar(at[i], true);
      }
      return text;
    }
  }
  return {};
}

// Returns an empty string on success, otherwise the refusal message. Each case checks the text
// before it writes, so a refusal leaves the record unchanged.
std::string SetSettingsFieldText(TMailServer& record, const TSettingsField& field, std::string_view text) {
  uint8_t* at = record.Data() + field.Offset;
  switch (field.Type) {
    case T::Boolean:
      if (text == "1" || text == "true" || text == "on") at[0] = 1;
      else if (text == "0" || text == "false" || text == "off") at[0] = 0;
      else return Refusal(field, text);
      return {};
    case T::Character:
      if (text.size() != 1) return Refusal(field, text);
      at[0] = static_cast<uint8_t>(text[0]);
      return {};
    case T::Byte:
    case T::UInt16:
    case T::UInt32:
    case T::UInt64: {
      uint64_t value = 0;
      // Two bytes give 65536 - 1 = 65535. Eight bytes are a case apart because a shift by 64 is
      // undefined.
      const uint64_t most = field.Size == 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (8 * field.Size)) - 1;
      if (!ParseNumber(text, value) || value > most) return Refusal(field, text);
      StoreLE(at, field.Size, value);
      return {};
    }
    case T::Int16:
    case T::Int32:
    case T::Int64: {
      int64_t value = 0;
      const unsigned bits = static_cast<unsigned>(8 * field.Size);
      const int64_t most = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
      // For 16 bits most is 32767 and the lower bound -32768; writing it as -most - 1 avoids
      // overflow at 64 bits.
      if (!ParseNumber(text, value) || value > most || value < -most - 1) return Refusal(field, text);
      StoreLE(at, field.Size, static_cast<uint64_t>(value));
      return {};
    }
    case T::Double: {
      double value = 0;
      if (!ParseNumber(text, value)) return Refusal(field, text);
      uint64_t bits = 0;
      std::memcpy(&bits, &value, sizeof bits);
      StoreLE(at, 8, bits);
      return {};
    }
    case T::ShortString:
      // Text that is too long is refused here, whereas the record's own Set cuts it.
      if (text.size() > field.Capacity) return Refusal(field, text);
      at[0] = static_cast<uint8_t>(text.size());
      std::memcpy(at + 1, text.data(), text.size());
      // Clears the rest so that nothing of a longer old value stays in the image.
      std::memset(at + 1 + text.size(), 0, field.Capacity - text.size());
      return {};
    case T::ZText:
      // An embedded zero would end the text early when read back.
      if (text.size() > field.Capacity || text.find('\0') != std::string_view::npos) return Refusal(field, text);
      std::memcpy(at, text.data(), text.size());
      // Capacity is one below Size, so at least one zero is written as the terminator.
      std::memset(at + text.size(), 0, field.Size - text.size());
      return {};
    case T::Raw: {
      if (text.size() != 2 * field.Size) return Refusal(field, text);
      // Decoded into a buffer first, so a bad digit halfway through leaves the field untouched.
      std::string bytes(field.Size, '\0');
      for (size_t i = 0; i < field.Size; ++i) {
        const int high = HexDigitValue(text[2 * i]), low = HexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return Refusal(field, text);
        bytes[i] = static_cast<char>(high << 4 | low);
      }
      std::memcpy(at, bytes.data(), field.Size);
      return {};
    }
  }
  return Refusal(field, text);
}

}  // namespace gs
