#include "platform/DataFields.h"

#include <cerrno>
#include <cstdlib>

namespace gs {

namespace {
constexpr const char* kFieldNotFound = "Field '%s' not found";

bool SameNameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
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
  return FList.back().get();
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
