// Unit Hash: message digests behind one object interface (MD4, RIPEMD-160,
// SHA-0, SHA-1), with one-shot class operations and text forms of a digest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/HashInterface.h"
#include "platform/Streams.h"
#include "platform/VclBase.h"

namespace gs {

class THash;

// The digest algorithm as a value: what a class reference gives the caller
// (instance creation and the class-level operations).
struct THashClassInfo;
class THashClass {
public:
  constexpr THashClass() = default;
  constexpr explicit THashClass(const THashClassInfo* info) : FInfo(info) {}
  explicit operator bool() const { return FInfo != nullptr; }
  bool operator==(const THashClass&) const = default;

  const char* ClassName() const;
  std::unique_ptr<THash> Create() const;
  int32_t DigestKeySize() const;
  // The stored digest of SelfTestBuffer.
  const uint8_t* TestVector() const;

  // Init, Calc, Done on a fresh instance; copies the raw digest to digest
  // (when not null) and returns the digest as DigestString (format 0).
  std::string CalcBuffer(void* digest, const void* buffer, intptr_t bufferSize) const;
  std::string CalcString(void* digest, const std::string& data) const;
  // A negative streamSize hashes the whole stream from position 0; otherwise
  // at most streamSize bytes from the current position.
  std::string CalcStream(void* digest, TStream& stream, int64_t streamSize) const;
  std::string CalcFile(void* digest, const std::string& fileName) const;
  bool SelfTest() const;

private:
  const THashClassInfo* FInfo = nullptr;
};

// Unit-wide settings, fixed at start.
extern int32_t DefaultDigestFormat;  // 64: DigestString gives Base64
extern bool CheckTestVectors;        // False makes every self-test fail

// The 32-byte input of the hash and cipher self-tests.
extern const uint8_t SelfTestBuffer[32];

// Descendants wipe their digest on destruction. The foundation sees it as an
// IHash (its stream tools feed and make digests through that).
class THash : public TObject, public IHash {
public:
  virtual THashClass ClassType() const = 0;
  void Init() override {}
  void Calc(const void* data, intptr_t dataSize) override = 0;
  void Done() override {}
  virtual const uint8_t* DigestKey() const = 0;
  int32_t DigestKeySize() const { return ClassType().DigestKeySize(); }

  // Format 16: lowercase hex; 64: Base64; 0: DefaultDigestFormat; any other
  // value: the raw digest bytes.
  std::string DigestString(int32_t format) const;
  std::string DigestKeyStr() const { return DigestString(-1); }
  std::string DigestString() const { return DigestString(0); }
  std::string DigestBase16() const override { return DigestString(16); }
  std::string DigestBase64() const { return DigestString(64); }
};

class THash_MD4 : public THash {
public:
  static THashClass Class();
  THashClass ClassType() const override { return Class(); }
  void Init() override;
  void Calc(const void* data, intptr_t dataSize) override;
  void Done() override;
  const uint8_t* DigestKey() const override { return reinterpret_cast<const uint8_t*>(FDigest); }
  ~THash_MD4() override;

protected:
  virtual void Transform(const uint8_t* block);
  // Pads and compresses the last block(s); bigEndian picks the length order.
  void Finish(bool bigEndianLength);

  uint64_t FCount = 0;
  uint32_t FDigest[10] = {};
  uint8_t FBuffer[64] = {};
};

class THash_RipeMD160 : public THash_MD4 {
public:
  static THashClass Class();
  THashClass ClassType() const override { return Class(); }

protected:
  void Transform(const uint8_t* block) override;
};

class THash_SHA : public THash_RipeMD160 {
public:
  static THashClass Class();
  THashClass ClassType() const override { return Class(); }
  void Done() override;

protected:
  void Transform(const uint8_t* block) override;
  bool FRotate = false;  // True: SHA-1's message expansion
};

class THash_SHA1 : public THash_SHA {
public:
  THash_SHA1() { FRotate = true; }
  static THashClass Class();
  THashClass ClassType() const override { return Class(); }
};

// Byte-swaps count 32-bit words from source into dest (may be the same area).
void SwapDWordBuffer(const void* source, void* dest, int32_t count);

std::string BufferToBase16(const void* buffer, int32_t size);
std::string BufferToBase64(const void* buffer, int32_t size);

// Registers the hash classes as the foundation's hash factory.
void InitializeHashUnit();
void FinalizeHashUnit();

}  // namespace gs
