// JSON text from outside: parse, and regenerate whatever parsed; the
// regenerated text must parse again to the same text. Then the tree is read
// as callers read it: members by name through the object's name index (kept
// in step while members are added and deleted) and values through the typed
// getters, which must answer for the right type and refuse every other.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/JSONUnit.h"
#include "Components/Lib/StringUnit.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"

namespace {

// The first member with that name, by a plain scan.
int32_t ScanForName(const gs::TjxJSONobject& obj, const std::u16string& name) {
  for (int32_t i = 0; i < obj.Count(); ++i)
    if (obj.NameOf(i) == name) return i;
  return -1;
}

void CheckIndex(gs::TjxJSONobject& obj) {
  for (int32_t i = 0; i < obj.Count(); ++i) {
    const std::u16string name = obj.NameOf(i);
    FUZZ_CHECK(obj.IndexOfName(name) == ScanForName(obj, name));
  }
  FUZZ_CHECK(obj.IndexOfName(u"\x01no such member") == ScanForName(obj, u"\x01no such member"));
}

// True when calling the getter raised EInvalidCast.
template <class F>
bool Refused(F getter) {
  try {
    getter();
    return false;
  } catch (const gs::EInvalidCast&) {
    return true;
  }
}

// Each getter answers exactly for its own type (an absent item reads as empty).
template <class TList>
void CheckGetters(TList& list, int32_t i, const gs::TjxJSONbase* item) {
  const gs::TjxJSONtypes type = item ? item->SelfType() : gs::jsNull;
  const bool absent = item == nullptr;
  FUZZ_CHECK(Refused([&] { list.getDouble(i); }) == (!absent && type != gs::jsNumber));
  FUZZ_CHECK(Refused([&] { list.getInt(i); }) == (!absent && type != gs::jsNumber));
  FUZZ_CHECK(Refused([&] { list.getBoolean(i); }) == (!absent && type != gs::jsBoolean));
  FUZZ_CHECK(Refused([&] { list.getWideString(i); }) == (!absent && type != gs::jsString));
  if (type == gs::jsString || absent) FUZZ_CHECK(list.getString(i) == gs::WideToStr(list.getWideString(i), false));
}

void Walk(gs::TjxJSONbase* node, int depth) {
  if (!node || depth > gs::TjxJSON::MaxDepth) return;
  if (node->SelfType() == gs::jsList) {
    auto& list = static_cast<gs::TjxJSONlist&>(*node);
    for (int32_t i = 0; i < list.Count(); ++i) {
      CheckGetters(list, i, list.Child(i));
      Walk(list.Child(i), depth + 1);
    }
    FUZZ_CHECK(list.Child(list.Count()) == nullptr && list.Child(-1) == nullptr);
  } else if (node->SelfType() == gs::jsObject) {
    auto& obj = static_cast<gs::TjxJSONobject&>(*node);
    CheckIndex(obj);
    for (int32_t i = 0; i < obj.Count(); ++i) {
      // By index the first member of the same name answers (and none for an empty name).
      const std::u16string name = obj.NameOf(i);
      gs::TjxJSONbase* byName = name.empty() ? nullptr : obj.FieldByIndex(ScanForName(obj, name));
      FUZZ_CHECK(obj.FieldByIndex(i) == byName);
      CheckGetters(obj, i, byName);
      // Parsed members hold simple values inside themselves: the value is
      // walked, and it is the one the object gives for the first of its name.
      gs::TjxJSONbase* value = static_cast<gs::TjxJSONobjectmethod*>(obj.Child(i))->ObjValue();
      FUZZ_CHECK(value != nullptr && (ScanForName(obj, name) != i || name.empty() || byName == value));
      Walk(value, depth + 1);
    }
  }
}

// Deleting and adding members keeps the built index in step.
void Edit(gs::TjxJSONbase* node) {
  if (!node || node->SelfType() != gs::jsObject) return;
  auto& obj = static_cast<gs::TjxJSONobject&>(*node);
  if (obj.Count() == 0) return;
  obj.IndexOfName(u"");  // builds the index
  const std::u16string name = obj.NameOf(0);
  obj.Delete(obj.Count() / 2);
  CheckIndex(obj);
  obj.Add(name + u"+", 1.5);
  obj.Add(name, true);
  CheckIndex(obj);
  obj.Delete(0);
  CheckIndex(obj);
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto value = gs::TjxJSON::ParseText(text);
  if (!value) return 0;
  const std::string once = gs::TjxJSON::GenerateText(value.get());
  auto again = gs::TjxJSON::ParseText(once);
  FUZZ_CHECK(again && gs::TjxJSON::GenerateText(again.get()) == once);
  Walk(value.get(), 0);
  Edit(value.get());
  return 0;
}
