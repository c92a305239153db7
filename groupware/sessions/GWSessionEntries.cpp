/*
 * Keeps one atomic pointer per call table and hands out the table served at the moment, or an
 * empty constant one while the pointer is null. Callers so get a valid reference in either case
 * and need only test the slot they want to call.
 */
#include "groupware/sessions/GWSessionEntries.h"

#include <atomic>

#include "Components/Lib/SeamRegistry.h"

namespace gs {

namespace {

const TGWSessionEntries kNoEntries;
const TGWDirectoryCalls kNoDirectory;
const TGWMeetingCalls kNoMeetings;
std::atomic<const TGWSessionEntries*> gEntries{nullptr};
std::atomic<const TGWDirectoryCalls*> gDirectory{nullptr};
std::atomic<const TGWMeetingCalls*> gMeetings{nullptr};

// Loads the pointer once, so the null test and the dereference see the same table even when
// another thread replaces it in between.
template <class T>
const T& Served(const std::atomic<const T*>& slot, const T& empty) {
  const T* served = slot.load(std::memory_order_acquire);
  return served ? *served : empty;
}

}  // namespace

const TGWSessionEntries& GWSessionEntries() { return Served(gEntries, kNoEntries); }
const TGWSessionEntries* SetGWSessionEntries(const TGWSessionEntries* Entries) {
  return ServeSeam(gEntries, Entries, "SetGWSessionEntries");
}

const TGWDirectoryCalls& GWDirectoryCalls() { return Served(gDirectory, kNoDirectory); }
const TGWDirectoryCalls* SetGWDirectoryCalls(const TGWDirectoryCalls* Calls) {
  return ServeSeam(gDirectory, Calls, "SetGWDirectoryCalls");
}

const TGWMeetingCalls& GWMeetingCalls() { return Served(gMeetings, kNoMeetings); }
const TGWMeetingCalls* SetGWMeetingCalls(const TGWMeetingCalls* Calls) {
  return ServeSeam(gMeetings, Calls, "SetGWMeetingCalls");
}

}  // namespace gs
