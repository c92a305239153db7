// Result fields of a database query, as the database layer's drivers expose
// their current row: a field has a name and a value that it converts itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

// Errors of the dataset layer (an unknown field name) and of the database
// drivers. A driver that knows the server's or client's own error codes
// hands them on, so callers tell a duplicate key or a lock from other
// failures without reading message texts.
class EDatabaseError : public Exception {
public:
  using Exception::Exception;
  EDatabaseError(std::string message, std::string sqlState, int32_t nativeCode)
      : Exception(std::move(message)), SQLState(std::move(sqlState)), NativeCode(nativeCode) {}

  std::string SQLState;    // the five-character SQLSTATE; "" when not known
  int32_t NativeCode = 0;  // the client library's error number; 0 when not known
};

// A text that cannot be read as the value asked for (a date, a number).
class EConvertError : public Exception {
public:
  using Exception::Exception;
};

class TField : public TObject {
public:
  explicit TField(std::string name) : FFieldName(std::move(name)) {}
  const std::string& FieldName() const { return FFieldName; }

  virtual std::string AsString() const = 0;
  virtual int32_t AsInteger() const;
  virtual int64_t AsLargeInt() const;
  virtual double AsFloat() const;
  // Fields without a date-time value of their own raise EConvertError.
  virtual TDateTime AsDateTime() const;

private:
  std::string FFieldName;
};

// The fields of one result, in column order; owns them.
class TFields {
public:
  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  TField* operator[](int32_t index) const { return FList.at(static_cast<size_t>(index)).get(); }
  TField* Add(std::unique_ptr<TField> field);
  void Clear() {
    FList.clear();
    FNames.clear();
  }
  // nullptr when no field has that name (compared ignoring ASCII case).
  TField* FindField(const std::string& name) const;
  // Raises EDatabaseError "Field '<name>' not found" for an unknown name.
  TField* FieldByName(const std::string& name) const;
  // The index of the one field with that name (compared ignoring ASCII
  // case); kNoField when none has it, kSharedName when several have it.
  static constexpr int32_t kNoField = -1, kSharedName = -2;
  int32_t UniqueIndexOf(std::string_view name) const;

private:
  // A hash table of the names, made at the first UniqueIndexOf after the
  // list changed: rows of one result are read by name again and again.
  // Like the rest of a result, used by one thread at a time.
  struct TNameSlot {
    uint32_t Hash = 0;
    int32_t Field = -1;  // -1 for a free slot
    bool Shared = false;
  };
  void IndexNames() const;
  // The slot that holds the name, or the free one where its probe ends.
  size_t SlotOf(std::string_view name, uint32_t hash) const;

  std::vector<std::unique_ptr<TField>> FList;
  mutable std::vector<TNameSlot> FNames;
};

}  // namespace gs
