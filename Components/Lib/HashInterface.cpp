#include "Components/Lib/HashInterface.h"

namespace gs {

namespace {
THashFactory gHashFactory = nullptr;
}  // namespace

void SetHashFactory(THashFactory factory) { gHashFactory = factory; }

std::unique_ptr<IHash> CreateHash(const THashClass& hashCls) {
  return gHashFactory ? gHashFactory(hashCls) : nullptr;
}

}  // namespace gs
