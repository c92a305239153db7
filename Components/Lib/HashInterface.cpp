/*
 * Routes digest creation through one replaceable factory pointer shared program-wide.
 */
#include "Components/Lib/HashInterface.h"
#include "Components/Lib/SeamRegistry.h"

namespace gs {

namespace {
// Constant-initialised, so a factory set during another unit's static initialisation is not
// overwritten.
THashFactory gHashFactory = nullptr;
}  // namespace

void SetHashFactory(THashFactory factory) {
  NoteSeam("SetHashFactory", factory != nullptr);
  gHashFactory = factory;
}

std::unique_ptr<IHash> CreateHash(const THashClass& hashCls) {
  return gHashFactory ? gHashFactory(hashCls) : nullptr;
}

}  // namespace gs
