/*
 * Pins down the ownership rules of retainable objects. An object starts with one strong reference
 * held by its creator; Retain, Release, interface references and ReleaseThrough all move the same
 * RefCount in a separate counter, and the object dies when it reaches zero. Weak references keep
 * the counter alive, not the object, through WeakCount, to which the living object itself adds
 * one. The tests watch this through small classes whose destructors report to a variable of the
 * test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Components/Lib/TypesUnit.h"

namespace gs {
namespace {

// Counts destructor runs so a test can tell exactly when the object died.
class TCounted : public TRetainableObject {
public:
  explicit TCounted(std::atomic<int>& destroyed) : FDestroyed(destroyed) {}
  ~TCounted() override { FDestroyed.fetch_add(1); }
  int32_t Count() const { return RefCounter()->RefCount.load(); }

private:
  // Refers to the test's variable, which must outlive the object because the destructor still
  // writes to it.
  std::atomic<int>& FDestroyed;
};

// Derives from TObject without being retainable, so the release helpers have to tell it apart at
// run time behind a TObject pointer.
class TPlain : public TObject {
public:
  explicit TPlain(int& destroyed) : FDestroyed(destroyed) {}
  ~TPlain() override { ++FDestroyed; }

private:
  int& FDestroyed;
};

TEST(TypesUnit, NilIsIgnoredByEveryReleaseHelper) {
  TRetainableObject* none = nullptr;
  TObject* plain = nullptr;
  EXPECT_NO_THROW(TRetainableObject::Release(nullptr));
  EXPECT_NO_THROW(TRetainableObject::ReleaseAndNil(none));
  EXPECT_NO_THROW(ReleaseOrFreeAndNil(plain));
}

TEST(TypesUnit, ObjectDiesOnTheLastReleaseOnly) {
  std::atomic<int> destroyed{0};
  auto* obj = new TCounted(destroyed);
  EXPECT_EQ(obj->Retain(), 2);
  EXPECT_EQ(obj->Retain(), 3);
  TRetainableObject::Release(obj);
  TRetainableObject::Release(obj);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(obj->Count(), 1);
  TRetainableObject::Release(obj);
  EXPECT_EQ(destroyed, 1);
}

TEST(TypesUnit, ReleaseAndNilRefusesPlainObjects) {
  int destroyed = 0;
  TObject* plain = new TPlain(destroyed);
  // ReleaseAndNil must throw before it touches the pointer; the variable then still names the live
  // object, and the test can delete it.
  TObject* const before = plain;
  try {
    TRetainableObject::ReleaseAndNil(plain);
    FAIL() << "no exception";
  } catch (const TNotRetainableException& e) {
    EXPECT_STREQ(e.what(), "Non retainable object passed to ReleaseAndNil");
  }
  EXPECT_EQ(plain, before);
  EXPECT_EQ(destroyed, 0);
  delete plain;

  std::atomic<int> gone{0};
  TCounted* obj = new TCounted(gone);
  TRetainableObject::ReleaseAndNil(obj);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(gone, 1);
}

TEST(TypesUnit, ReleaseOrFreeAndNilFreesPlainAndReleasesRetainable) {
  int plainGone = 0;
  TObject* plain = new TPlain(plainGone);
  ReleaseOrFreeAndNil(plain);
  EXPECT_EQ(plain, nullptr);
  EXPECT_EQ(plainGone, 1);

  std::atomic<int> gone{0};
  auto* shared = new TCounted(gone);
  shared->Retain();
  TCounted* var = shared;
  ReleaseOrFreeAndNil(var);
  EXPECT_EQ(var, nullptr);
  EXPECT_EQ(gone, 0);
  EXPECT_EQ(shared->Count(), 1);
  TRetainableObject::Release(shared);
  EXPECT_EQ(gone, 1);
}

TEST(TypesUnit, WeakReferenceOutlivesTheObjectInEitherOrder) {
  std::atomic<int> gone{0};
  auto* obj = new TCounted(gone);
  TRefCounter* counter = obj->RefCounter();
  auto weak = obj->CreateWeakRef();
  // One for the weak reference and one for the living object, which is why the value falls to 1
  // after the last strong release.
  EXPECT_EQ(counter->WeakCount.load(), 2);
  EXPECT_EQ(weak->GetObj(), obj);

  TRetainableObject* strong = weak->GetRetainedObj();
  EXPECT_EQ(strong, obj);
  EXPECT_EQ(obj->Count(), 2);
  TRetainableObject::Release(strong);

  TRetainableObject::Release(obj);
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(counter->WeakCount.load(), 1);
  EXPECT_EQ(weak->GetObj(), nullptr);
  EXPECT_EQ(weak->GetRetainedObj(), nullptr);
  weak.reset();  // frees the counter; LeakSanitizer checks it is not lost

  // Weak reference dropped first: the last release frees both.
  auto* second = new TCounted(gone);
  second->CreateWeakRef().reset();
  TRetainableObject::Release(second);
  EXPECT_EQ(gone, 2);
}

TEST(TypesUnit, InterfaceReferenceSharesTheStrongCount) {
  std::atomic<int> gone{0};
  auto* obj = new TCounted(gone);
  {
    // The interface reference takes a count of its own: 1 for the creator plus 1 gives 2, and the
    // explicit Retain makes 3. The Release below undoes that Retain, and leaving the scope drops
    // the reference held by intf.
    TIntfRef<IRetainable> intf(obj);
    EXPECT_EQ(obj->Count(), 2);
    EXPECT_EQ(intf->Retain(), 3);  // dispatches to the object's Retain
    TRetainableObject::Release(obj);
  }
  EXPECT_EQ(obj->Count(), 1);

  // QueryInterface hands out a counted reference on success, which the _Release balances,
  // returning the remaining 1. For an unknown identifier it must also clear out, which still holds
  // the earlier pointer.
  void* out = nullptr;
  EXPECT_EQ(obj->QueryInterface(IID_IRetainable, &out), S_OK);
  EXPECT_EQ(out, static_cast<IRetainable*>(obj));
  EXPECT_EQ(static_cast<IRetainable*>(out)->_Release(), 1);
  const TGUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(obj->QueryInterface(other, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  // The last interface reference frees the object.
  TIntfRef<IRetainable> last(obj);
  TRetainableObject::Release(obj);
  EXPECT_EQ(gone, 0);
  last.Reset();
  EXPECT_EQ(gone, 1);
}

TEST(TypesUnit, SoleOwnerMayDeleteDirectly) {
  std::atomic<int> gone{0};
  // Deleting directly bypasses Release, so it is for a creator who holds the only strong
  // reference. The weak reference must still learn that the object is gone.
  auto owned = std::make_unique<TCounted>(gone);
  auto weak = owned->CreateWeakRef();
  owned.reset();
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(weak->GetObj(), nullptr);
}

// Many threads take and drop strong and weak references while the owner drops
// its own; the object must die exactly once and no weak reference may revive
// it. Run under the tsan preset as well.
TEST(TypesUnit, ConcurrentRetainReleaseAndWeakUpgrade) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> gone{0};
    auto* obj = new TCounted(gone);
    std::vector<std::unique_ptr<TWeakRef>> weaks;
    // Every thread gets one weak and one strong reference before it starts, so none depends on
    // another keeping obj alive. With the main thread's own reference the strong count begins at
    // 5.
    for (int i = 0; i < kThreads; ++i) weaks.push_back(obj->CreateWeakRef());
    for (int i = 0; i < kThreads; ++i) obj->Retain();
    std::atomic<bool> go{false};
    std::atomic<int> revived{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        for (int k = 0; k < 50; ++k) {
          if (TRetainableObject* strong = weaks[i]->GetRetainedObj()) {
            // A successful upgrade holds the object alive until its Release, so gone being set
            // here would mean a dead object was handed out.
            if (gone.load() != 0) revived.fetch_add(1);
            TRetainableObject::Release(strong);
          }
        }
        TRetainableObject::Release(obj);  // this thread's own reference
        weaks[i].reset();
      });
    }
    go = true;
    TRetainableObject::Release(obj);
    for (auto& t : threads) t.join();
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(revived, 0);
  }
}

// A counter of its own kind, which counts its frees.
class TOwnCounter : public TRefCounter {
public:
  explicit TOwnCounter(TRetainableObject* aObj) : TRefCounter(aObj) {}
  ~TOwnCounter() override { Freed->fetch_add(1); }
  static TRefCounter* Make(TRetainableObject* aObj) { return new TOwnCounter(aObj); }
  // Static because the factory receives nothing but the object. It must point to a live variable
  // before a counter is freed, as the destructor dereferences it.
  static inline std::atomic<int>* Freed = nullptr;
};

class TOwnCounted : public TRetainableObject {
public:
  explicit TOwnCounted(std::atomic<int>& destroyed) : TRetainableObject(&TOwnCounter::Make), FDestroyed(destroyed) {}
  ~TOwnCounted() override { FDestroyed.fetch_add(1); }

private:
  std::atomic<int>& FDestroyed;
};

// Releases through the counter alone free the object on the last one, and
// the counter when no weak reference is left, in either order.
TEST(TypesUnit, OwnCounterAndReleaseThroughIt) {
  std::atomic<int> gone{0}, countersFreed{0};
  TOwnCounter::Freed = &countersFreed;
  for (const bool weakFirst : {false, true}) {
    SCOPED_TRACE(weakFirst ? "weak reference dropped first" : "weak reference outlives the object");
    gone = 0;
    countersFreed = 0;
    auto* obj = new TOwnCounted(gone);
    TRefCounter* counter = obj->RefCounter();
    ASSERT_NE(dynamic_cast<TOwnCounter*>(counter), nullptr);
    EXPECT_EQ(counter->FObj, obj);
    auto weak = obj->CreateWeakRef();
    obj->Retain();
    TIntfRef<IRetainable> intf(obj);  // the interface path counts in the same counter
    // Creator, Retain and interface reference make 3; ReleaseThrough and intf.Reset then bring it
    // to 1, so the object still lives.
    EXPECT_EQ(counter->RefCount.load(), 3);
    TRetainableObject::ReleaseThrough(counter);
    intf.Reset();
    EXPECT_EQ(gone, 0);
    EXPECT_EQ(weak->GetObj(), obj);
    if (weakFirst) weak.reset();
    // With weakFirst the counter is freed together with the object in this call, so counter must
    // not be used afterwards.
    TRetainableObject::ReleaseThrough(counter);  // the last one
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(countersFreed, weakFirst ? 1 : 0);
    if (!weakFirst) {
      EXPECT_EQ(weak->GetObj(), nullptr);
      weak.reset();
      EXPECT_EQ(countersFreed, 1);
    }
  }
  // Deleted by a sole owner, the object gives its own counter back too.
  auto owned = std::make_unique<TOwnCounted>(gone);
  // countersFreed still holds 1 from the second round, so one more free makes 2.
  owned.reset();
  EXPECT_EQ(countersFreed, 2);
  TOwnCounter::Freed = nullptr;
}

TEST(TypesUnit, ClassNameOfDropsTheNamespace) {
  std::atomic<int> gone{0};
  TCounted obj(gone);
  EXPECT_EQ(ClassNameOf(static_cast<TRetainableObject&>(obj)), "TCounted");
  EXPECT_EQ(ClassNameOf(typeid(TRetainableObject)), "TRetainableObject");
}

}  // namespace
}  // namespace gs
