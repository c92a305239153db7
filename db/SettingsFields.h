// Unit SettingsFields: the settings record's fields by name, with their
// stored type, read and written as text. The administrator's tool and the
// settings tests go through it, so a field added to the record is at once
// reachable by its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/StructureUnit.h"

namespace gs {

enum class TSettingsFieldType : uint8_t {
  Boolean, Character, Byte, Int16, UInt16, Int32, UInt32, Int64, UInt64, Double, ShortString, ZText, Raw,
};

struct TSettingsField {
  const char* Name;
  size_t Offset;
  size_t Size;
  TSettingsFieldType Type;
  // Characters a text holds (ShortString, ZText); 0 for the others.
  size_t Capacity;
};

// Every field of TMailServer in offset order (the layout marker included).
std::span<const TSettingsField> SettingsFields();
// By exact name; nullptr when the record has no such field.
const TSettingsField* FindSettingsField(std::string_view name);
// "Boolean", "32-bit signed", "text of at most 255 characters", ...
std::string SettingsFieldTypeText(const TSettingsField& field);

// The value as text: Booleans "0" or "1", numbers in decimal, a character
// as itself, texts as they are, other bytes (nested records, byte arrays)
// in hexadecimal.
std::string SettingsFieldText(const TMailServer& record, const TSettingsField& field);
// Sets the field from text of the same forms ("true"/"false", "on"/"off"
// also for Booleans). "" when set; else the reason, and the record unchanged.
std::string SetSettingsFieldText(TMailServer& record, const TSettingsField& field, std::string_view text);

}  // namespace gs
