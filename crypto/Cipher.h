// Unit Cipher: symmetric block ciphers (Blowfish, CAST-256, DES) behind one
// base class, with pass-phrase keying, five chaining modes and buffer,
// string, stream and file coding. Stored data depends on every rule here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/Hash.h"
#include "platform/Streams.h"
#include "platform/VclBase.h"

namespace gs {

enum TCipherMode : uint8_t { cmCTS = 0, cmCBC = 1, cmCFB = 2, cmOFB = 3, cmECB = 4 };

class ECipherException : public Exception {
public:
  ECipherException(std::string message, int32_t errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
  int32_t ErrorCode;
};

constexpr int32_t errKeyInvalid = 1;
constexpr int32_t errNotInitialized = 3;

class TCipher;

// Block, key and key-schedule sizes of a cipher class.
struct TCipherContext {
  int32_t BufSize;
  int32_t KeySize;
  int32_t UserSize;
};

// The cipher algorithm as a value (a class reference).
struct TCipherClassInfo;
class TCipherClass {
public:
  constexpr TCipherClass() = default;
  constexpr explicit TCipherClass(const TCipherClassInfo* info) : FInfo(info) {}
  explicit operator bool() const { return FInfo != nullptr; }
  bool operator==(const TCipherClass&) const = default;

  const char* ClassName() const;
  std::unique_ptr<TCipher> Create() const;
  TCipherContext GetContext() const;
  int32_t MaxKeySize() const { return GetContext().KeySize; }
  // The 32 expected bytes of the self-test.
  const uint8_t* TestVector() const;
  bool SelfTest() const;

private:
  const TCipherClassInfo* FInfo = nullptr;
};

class TCipher : public TObject {
public:
  ~TCipher() override;
  TCipher(const TCipher&) = delete;
  TCipher& operator=(const TCipher&) = delete;

  virtual TCipherClass ClassType() const = 0;
  virtual void SetFlag(int32_t index, bool value);
  bool GetFlag(int32_t index) const { return (FFlags >> index) & 1; }
  // One block of BufSize bytes in place.
  virtual void Encode(void* data) { (void)data; }
  virtual void Decode(void* data) { (void)data; }
  // Sets the key (cut to KeySize) and the vector (nil: the encipherment of a
  // block of 0xFF bytes under the new key).
  virtual void Init(const void* key, intptr_t size, const void* iVector) = 0;
  // Restarts the chain from the vector.
  virtual void Done();
  virtual void Protect();

  // Keys with the hash of a pass phrase; the enciphered digest becomes the
  // key check that IncludeHashKey writes in front of coded streams.
  void InitKey(const std::string& key, const void* iVector);

  void EncodeBuffer(const void* source, void* dest, intptr_t dataSize);
  void DecodeBuffer(const void* source, void* dest, intptr_t dataSize);
  std::string EncodeString(const std::string& source);
  std::string DecodeString(const std::string& source);
  // dest null codes in place; a negative dataSize codes all of source from
  // position 0.
  void EncodeStream(TStream* source, TStream* dest, int32_t dataSize);
  void DecodeStream(TStream* source, TStream* dest, int32_t dataSize);
  // dest blank or naming source codes the file in place.
  void EncodeFile(const std::string& source, const std::string& dest);
  void DecodeFile(const std::string& source, const std::string& dest);

  TCipherMode Mode() const { return FMode; }
  void SetMode(TCipherMode mode) { FMode = mode; }
  THash& Hash();
  THashClass HashClass() const { return FHashClass; }
  void SetHashClass(THashClass value);
  int32_t KeySize() const { return FKeySize; }
  int32_t BufSize() const { return FBufSize; }
  bool IncludeHashKey() const { return GetFlag(8); }
  void SetIncludeHashKey(bool value) { SetFlag(8, value); }
  bool Initialized() const { return GetFlag(9); }
  void SetInitialized(bool value) { SetFlag(9, value); }
  const uint8_t* Vector() const { return FVector.data(); }
  const uint8_t* Feedback() const { return FFeedback.data(); }

protected:
  explicit TCipher(const TCipherContext& context);
  // Start of Init: clears Initialized, protects, clamps size to 0..KeySize.
  void InitBegin(intptr_t& size);
  // End of Init: sets the vector and the feedback, marks Initialized.
  void InitEnd(const void* iVector);
  uint8_t* User() { return FUser.data(); }

private:
  void CheckInitialized() const;
  void CodeBuffer(const uint8_t* source, uint8_t* dest, size_t size, bool encode);
  void CodeStream(TStream* source, TStream* dest, int64_t dataSize, bool encode);
  void CodeFile(const std::string& source, const std::string& dest, bool encode);

  TCipherMode FMode = cmCTS;
  std::unique_ptr<THash> FHash;
  THashClass FHashClass;
  int32_t FKeySize;
  int32_t FBufSize;
  std::vector<uint8_t> FBuffer;
  std::vector<uint8_t> FVector;
  std::vector<uint8_t> FFeedback;
  std::vector<uint8_t> FUser;
  uint32_t FFlags = 0;
};

class TCipher_Blowfish : public TCipher {
public:
  TCipher_Blowfish();
  static TCipherClass Class();
  TCipherClass ClassType() const override { return Class(); }
  void Encode(void* data) override;
  void Decode(void* data) override;
  void Init(const void* key, intptr_t size, const void* iVector) override;
};

class TCipher_Cast256 : public TCipher {
public:
  TCipher_Cast256();
  static TCipherClass Class();
  TCipherClass ClassType() const override { return Class(); }
  void Encode(void* data) override;
  void Decode(void* data) override;
  void Init(const void* key, intptr_t size, const void* iVector) override;
};

class TCipher_1DES : public TCipher {
public:
  TCipher_1DES();
  static TCipherClass Class();
  TCipherClass ClassType() const override { return Class(); }
  void Encode(void* data) override;
  void Decode(void* data) override;
  void Init(const void* key, intptr_t size, const void* iVector) override;
};

// Blowfish (cmCTS, keyed by InitKey) over a string with Base64 text: encodes
// data to Base64, or decodes Base64 data; '' for empty data.
std::string BlowfishCryptString(const std::string& key, const std::string& data, bool encode);

}  // namespace gs
