// Unit TypesUnit: the reference-counted base object with weak references, the
// release-and-clear helpers, and the logging service's two enumerations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "platform/VclBase.h"

namespace gs {

enum TLoggingServiceId : uint8_t {
  lsiNone = 0, lsiItemManager = 1, lsiStorage = 2, lsiIndexer = 3, lsiTokenizer = 4,
  lsiTimezones = 5, lsiIMManager = 6, lsiFolderManager = 7, lsiDomainManager = 8,
  lsiServerManager = 9, lsiPropertyManager = 10, lsiMaintenance = 11, lsiKerberos = 12,
  lsiLoggingmanager = 13, lsiCache = 14
};

enum TLoggingSeverity : uint8_t { lsNone = 0, lsInfo = 1, lsDebug = 2, lsExtended = 3, lsError = 4 };

// The class name of an object's dynamic type without its namespace ("tString").
std::string ClassNameOf(const std::type_info& type);
template <class T>
std::string ClassNameOf(const T& obj) { return ClassNameOf(typeid(obj)); }

// Interface identifiers of the component object model that IRetainable keeps.
struct TGUID {
  uint32_t D1;
  uint16_t D2, D3;
  uint8_t D4[8];
  bool operator==(const TGUID&) const = default;
};

constexpr TGUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr TGUID IID_IRetainable = {0x2E584679, 0x9097, 0x4ABF, {0xB8, 0xFC, 0x76, 0x07, 0x01, 0x7C, 0x6D, 0xC0}};
constexpr int32_t E_NOINTERFACE = static_cast<int32_t>(0x80004002u);
constexpr int32_t S_OK = 0;

class TRetainableObject;
class TWeakRef;

class TNotRetainableException : public Exception {
public:
  TNotRetainableException();
};

// The counts of one retainable object. It lives apart from the object so that
// weak references can outlive it.
class TRefCounter : public TObject {
public:
  explicit TRefCounter(TRetainableObject* aObj) : RefCount(1), WeakCount(1), FObj(aObj) {}

  int32_t Retain();
  int32_t WeakRetain();
  // Drops one strong reference; at zero also drops the strong side's weak unit.
  // Never frees the object: the callers do.
  static int32_t Release(TRefCounter* aCounter);
  // Drops one weak unit; the counter is freed at zero.
  static int32_t WeakRelease(TRefCounter* aCounter);
  // FObj with a new strong reference for the caller, or null once it died.
  TRetainableObject* GetRetainedObj();
  // FObj while it is alive; takes no reference.
  TRetainableObject* GetObj();

  std::atomic<int32_t> RefCount;
  std::atomic<int32_t> WeakCount;
  TRetainableObject* const FObj;
};

class IRetainable {
public:
  virtual int32_t QueryInterface(const TGUID& iid, void** obj) = 0;
  virtual int32_t _AddRef() = 0;
  virtual int32_t _Release() = 0;
  virtual int32_t Retain() = 0;
  virtual std::unique_ptr<TWeakRef> CreateWeakRef() = 0;

protected:
  ~IRetainable() = default;
};

// Base of shared objects: a new object holds one strong reference, owned by its
// creator; the call that drops the last one frees it.
class TRetainableObject : public TObject, public IRetainable {
public:
  TRetainableObject();
  // Deleting the object directly (a sole owner's unique_ptr) gives up the strong
  // side of the counter too, so nothing leaks.
  ~TRetainableObject() override;
  TRetainableObject(const TRetainableObject&) = delete;
  TRetainableObject& operator=(const TRetainableObject&) = delete;

  int32_t Retain() override;
  static void Release(TRetainableObject* rObject);
  // Drops a strong reference by way of the object's counter: the object
  // itself is read only when that was the last reference.
  static void ReleaseThrough(TRefCounter* aCounter);

  // Clears the variable, then releases what it held. A variable holding an
  // object that is not retainable raises and keeps its value.
  template <class T>
  static void ReleaseAndNil(T*& rObject) {
    if (!rObject) return;
    auto* retainable = dynamic_cast<TRetainableObject*>(rObject);
    if (!retainable) throw TNotRetainableException();
    rObject = nullptr;
    Release(retainable);
  }

  std::unique_ptr<TWeakRef> CreateWeakRef() override;
  int32_t QueryInterface(const TGUID& iid, void** obj) override;
  int32_t _AddRef() override;
  int32_t _Release() override;

  TRefCounter* RefCounter() const { return FRefCounter; }

protected:
  // For a class whose counter is a TRefCounter of its own kind (made for
  // this object by MakeCounter).
  explicit TRetainableObject(TRefCounter* (*MakeCounter)(TRetainableObject* aObj));

private:
  static void ReleaseCounted(TRetainableObject* obj);
  TRefCounter* FRefCounter;
};

class TWeakRef : public TObject {
public:
  // The caller has already taken the weak unit that this reference holds.
  explicit TWeakRef(TRefCounter* aRefCounter) : FRefCounter(aRefCounter) {}
  ~TWeakRef() override;
  TWeakRef(const TWeakRef&) = delete;
  TWeakRef& operator=(const TWeakRef&) = delete;

  TRetainableObject* GetRetainedObj() { return FRefCounter->GetRetainedObj(); }
  TRetainableObject* GetObj() { return FRefCounter->GetObj(); }

private:
  TRefCounter* FRefCounter;
};

// An interface reference: counts in the object's strong count while held.
template <class I>
class TIntfRef {
public:
  TIntfRef() = default;
  explicit TIntfRef(I* intf) : FIntf(intf) { if (FIntf) FIntf->_AddRef(); }
  TIntfRef(const TIntfRef& other) : TIntfRef(other.FIntf) {}
  TIntfRef& operator=(const TIntfRef& other) {
    TIntfRef copy(other);
    std::swap(FIntf, copy.FIntf);
    return *this;
  }
  ~TIntfRef() { Reset(); }
  void Reset() {
    if (I* intf = FIntf) {
      FIntf = nullptr;
      intf->_Release();
    }
  }
  I* operator->() const { return FIntf; }
  I* Get() const { return FIntf; }
  explicit operator bool() const { return FIntf != nullptr; }

private:
  I* FIntf = nullptr;
};

// Releases a retainable object or frees any other, then clears the variable.
template <class T>
void ReleaseOrFreeAndNil(T*& obj) {
  if (!obj) return;
  if (auto* retainable = dynamic_cast<TRetainableObject*>(obj))
    TRetainableObject::Release(retainable);
  else
    delete obj;
  obj = nullptr;
}

}  // namespace gs
