// What the foundation needs of a message digest. The stream tools feed one
// and make one by algorithm; the algorithms live in crypto, which sits above
// the foundation and registers its factory at unit start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace gs {

// crypto's algorithm value; opaque here.
class THashClass;

class IHash {
public:
  virtual ~IHash() = default;
  virtual void Init() = 0;
  virtual void Calc(const void* data, intptr_t dataSize) = 0;
  virtual void Done() = 0;
  // The finished digest as lowercase hex.
  virtual std::string DigestBase16() const = 0;
};

using THashFactory = std::unique_ptr<IHash> (*)(const THashClass& hashCls);

// Registered by crypto's start-up, cleared by its finalisation (nullptr).
void SetHashFactory(THashFactory factory);
// A new digest of that algorithm; null while no factory is registered.
std::unique_ptr<IHash> CreateHash(const THashClass& hashCls);

}  // namespace gs
