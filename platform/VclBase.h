// Base classes that the framework's units build on: the root object class,
// the exception root and the date-time type.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace gs {

// Root of every class whose instances are held by reference in lists and
// collections (the "object" slot of a string list, a collection's items).
class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;
};

// Root of the framework's exception classes; carries the message text.
class Exception : public std::exception {
public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string message) { FMessage = std::move(message); }

private:
  std::string FMessage;
};

// Days since 1899-12-30; the fraction is the time of day.
using TDateTime = double;

}  // namespace gs
