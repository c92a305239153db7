#include "Components/Lib/TypesUnit.h"

#include <cxxabi.h>

#include <cstdlib>

namespace gs {

namespace {
const char* const kNotRetainable = "Non retainable object passed to ReleaseAndNil";
}

std::string ClassNameOf(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  // Drop the namespaces, but not a "::" inside template arguments.
  const size_t templ = name.find('<');
  const size_t sep = name.rfind("::", templ == std::string::npos ? std::string::npos : templ);
  if (sep != std::string::npos) name.erase(0, sep + 2);
  return name;
}

TNotRetainableException::TNotRetainableException() : Exception(kNotRetainable) {}

// ---- TRefCounter -------------------------------------------------------------

int32_t TRefCounter::Retain() { return RefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t TRefCounter::WeakRetain() { return WeakCount.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t TRefCounter::Release(TRefCounter* aCounter) {
  const int32_t count = aCounter->RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) WeakRelease(aCounter);
  return count;
}

int32_t TRefCounter::WeakRelease(TRefCounter* aCounter) {
  const int32_t count = aCounter->WeakCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete aCounter;
  return count;
}

TRetainableObject* TRefCounter::GetRetainedObj() {
  int32_t count = RefCount.load(std::memory_order_acquire);
  // Never raise a count that has reached zero: the object is gone then.
  while (count != 0) {
    if (RefCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return FObj;
  }
  return nullptr;
}

TRetainableObject* TRefCounter::GetObj() {
  return RefCount.load(std::memory_order_acquire) > 0 ? FObj : nullptr;
}

// ---- TRetainableObject -------------------------------------------------------

TRetainableObject::TRetainableObject() : FRefCounter(new TRefCounter(this)) {}

TRetainableObject::TRetainableObject(TRefCounter* (*MakeCounter)(TRetainableObject* aObj))
    : FRefCounter(MakeCounter(this)) {}

TRetainableObject::~TRetainableObject() {
  // FRefCounter is cleared by the release that frees the object; still set, it
  // means the object was deleted directly by its sole owner.
  if (FRefCounter && FRefCounter->RefCount.exchange(0, std::memory_order_acq_rel) > 0)
    TRefCounter::WeakRelease(FRefCounter);
}

int32_t TRetainableObject::Retain() { return FRefCounter->Retain(); }

void TRetainableObject::ReleaseCounted(TRetainableObject* obj) {
  // The counter may be gone already (no weak references left), so the
  // destructor must not see it.
  obj->FRefCounter = nullptr;
  delete obj;
}

void TRetainableObject::Release(TRetainableObject* rObject) {
  if (!rObject) return;
  if (TRefCounter::Release(rObject->FRefCounter) == 0) ReleaseCounted(rObject);
}

void TRetainableObject::ReleaseThrough(TRefCounter* aCounter) {
  // Read first: the last release may free the counter.
  TRetainableObject* const obj = aCounter->FObj;
  if (TRefCounter::Release(aCounter) == 0) ReleaseCounted(obj);
}

std::unique_ptr<TWeakRef> TRetainableObject::CreateWeakRef() {
  FRefCounter->WeakRetain();
  return std::make_unique<TWeakRef>(FRefCounter);
}

int32_t TRetainableObject::QueryInterface(const TGUID& iid, void** obj) {
  if (iid == IID_IRetainable || iid == IID_IUnknown) {
    if (obj) *obj = static_cast<IRetainable*>(this);
    _AddRef();
    return S_OK;
  }
  if (obj) *obj = nullptr;
  return E_NOINTERFACE;
}

int32_t TRetainableObject::_AddRef() { return Retain(); }

int32_t TRetainableObject::_Release() {
  const int32_t count = TRefCounter::Release(FRefCounter);
  if (count == 0) ReleaseCounted(this);
  return count;
}

// ---- TWeakRef ----------------------------------------------------------------

TWeakRef::~TWeakRef() { TRefCounter::WeakRelease(FRefCounter); }

}  // namespace gs
