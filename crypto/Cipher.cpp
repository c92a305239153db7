/*
 * Enciphers and deciphers buffers, strings, streams and files with block ciphers that supply only
 * Encode and Decode for a single block. A key is set first, by Init or by InitKey with a hashed
 * pass phrase; coding then goes through CodeBuffer, which applies the mode and carries FFeedback
 * from call to call. Done sets the feedback back to the start vector, so it belongs between two
 * independent messages. A constant table describes each cipher class, with its name, factory,
 * sizes and the result its self test expects.
 */
#include "crypto/Cipher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "Components/Lib/Base64.h"
#include "crypto/CryptoBits.h"

namespace gs {

using cryptobits::SecureZero;

// A TCipherClass is a handle on one of these records, which must therefore outlive it; the
// constants further down do.
struct TCipherClassInfo {
  const char* Name;
  std::unique_ptr<TCipher> (*Create)();
  TCipherContext Context;
  uint8_t TestVector[32];
};

namespace {

// dest := a ^ b over n bytes (dest may alias either).
inline void XorBytes(uint8_t* dest, const uint8_t* a, const uint8_t* b, size_t n) {
  // Loads both words before it stores one, which is why dest may be the same as a or b. Going
  // through memcpy lets the pointers have any alignment.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(dest + i, &x, 8);
  }
  for (; i < n; ++i) dest[i] = a[i] ^ b[i];
}

}  // namespace

// ---- TCipherClass -----------------------------------------------------------

const char* TCipherClass::ClassName() const { return FInfo->Name; }
std::unique_ptr<TCipher> TCipherClass::Create() const { return FInfo->Create(); }
TCipherContext TCipherClass::GetContext() const { return FInfo->Context; }
const uint8_t* TCipherClass::TestVector() const { return FInfo->TestVector; }

// Enciphers a fixed 32-byte buffer with the class name as key and compares it with the stored
// vector, then deciphers it back. The answer is also false while CheckTestVectors is off, even if
// both steps succeed.
bool TCipherClass::SelfTest() const {
  std::unique_ptr<TCipher> cipher = Create();
  cipher->SetMode(cmCTS);
  const std::string name = ClassName();
  cipher->Init(name.data(), static_cast<intptr_t>(name.size()), nullptr);
  uint8_t work[64];
  cipher->EncodeBuffer(SelfTestBuffer, work, 32);
  bool ok = std::memcmp(work, TestVector(), 32) == 0;
  // Deciphering must start from the same feedback as enciphering did; without this the first block
  // would come out wrong.
  cipher->Done();
  cipher->DecodeBuffer(work, work, 32);
  ok = ok && std::memcmp(work, SelfTestBuffer, 32) == 0;
  SecureZero(work, sizeof(work));
  return CheckTestVectors && ok;
}

// ---- TCipher ----------------------------------------------------------------

TCipher::TCipher(const TCipherContext& context)
    : FKeySize(context.KeySize),
      FBufSize(context.BufSize),
      FBuffer(static_cast<size_t>(context.BufSize)),
      FVector(static_cast<size_t>(context.BufSize)),
      FFeedback(static_cast<size_t>(context.BufSize)),
      FUser(static_cast<size_t>(context.UserSize)) {
  Protect();
}

TCipher::~TCipher() {
  // Protect is virtual, but wiping the base's own areas is what matters here.
  TCipher::Protect();
}

void TCipher::SetFlag(int32_t index, bool value) {
  if (value)
    FFlags |= 1u << index;
  else
    FFlags &= ~(1u << index);
}

// Rewinds the chain but keeps the key, so the next message is coded as if it were the first.
void TCipher::Done() { FFeedback = FVector; }

void TCipher::Protect() {
  SetFlag(0, false);
  SetFlag(9, false);
  // These 0xFF bytes matter later: without a start vector from the caller, InitEnd enciphers this
  // very block to get one.
  std::fill(FVector.begin(), FVector.end(), 0xFF);
  std::fill(FFeedback.begin(), FFeedback.end(), 0xFF);
  SecureZero(FBuffer.data(), FBuffer.size());
  SecureZero(FUser.data(), FUser.size());
}

// Has to come before the key tables are built, since Protect wipes FUser. A key longer than
// FKeySize is cut, and a negative size counts as 0.
void TCipher::InitBegin(intptr_t& size) {
  SetInitialized(false);
  Protect();
  size = std::clamp<intptr_t>(size, 0, FKeySize);
}

// Has to come after the key tables are built, because Encode already uses them. A vector from the
// caller must hold a full block; without one the start vector depends on the key alone.
void TCipher::InitEnd(const void* iVector) {
  if (iVector)
    std::memcpy(FVector.data(), iVector, FVector.size());
  else
    Encode(FVector.data());
  FFeedback = FVector;
  SetInitialized(true);
}

// Created on first use, with SHA-1 if no class was chosen.
THash& TCipher::Hash() {
  if (!FHash) {
    if (!FHashClass) FHashClass = THash_SHA1::Class();
    FHash = FHashClass.Create();
  }
  return *FHash;
}

void TCipher::SetHashClass(THashClass value) {
  if (value == FHashClass) return;
  // The digest kept as key check goes with the old object, so choose the hash class before calling
  // InitKey.
  FHash.reset();
  FHashClass = value;
}

void TCipher::InitKey(const std::string& key, const void* iVector) {
  THash& h = Hash();
  h.Init();
  h.Calc(key.data(), static_cast<intptr_t>(key.size()));
  h.Done();
  const int32_t digestSize = h.DigestKeySize();
  // The digest of the pass phrase serves as the key, cut to what the cipher takes: of the 20 bytes
  // from SHA-1, Blowfish uses all and 1DES the first 8.
  Init(h.DigestKey(), std::min(digestSize, FKeySize), iVector);
  // The hash object keeps the enciphered digest as the key check.
  uint8_t* digest = const_cast<uint8_t*>(h.DigestKey());
  EncodeBuffer(digest, digest, digestSize);
  Done();
  // Tells CodeStream that the hash object holds a key check. It comes last because Protect clears
  // this flag during a new key set-up.
  SetFlag(0, true);
}

void TCipher::CheckInitialized() const {
  if (!Initialized())
    throw ECipherException(std::string(ClassType().ClassName()) + " is not initialized call Init() or InitKey() before.",
                           errNotInitialized);
}

// Source and dest may be the same buffer. The feedback stays as it is afterwards, so a long
// message can be coded in several calls; in the block modes every piece but the last must then be
// a whole number of blocks.
void TCipher::EncodeBuffer(const void* source, void* dest, intptr_t dataSize) {
  CheckInitialized();
  if (dataSize > 0) CodeBuffer(static_cast<const uint8_t*>(source), static_cast<uint8_t*>(dest), dataSize, true);
  SecureZero(FBuffer.data(), FBuffer.size());
}

void TCipher::DecodeBuffer(const void* source, void* dest, intptr_t dataSize) {
  CheckInitialized();
  if (dataSize > 0) CodeBuffer(static_cast<const uint8_t*>(source), static_cast<uint8_t*>(dest), dataSize, false);
  SecureZero(FBuffer.data(), FBuffer.size());
}

// Output is exactly as long as the input in each mode. With 8-byte blocks, 10 bytes in a block
// mode are one block through the cipher and 2 bytes xored with key bytes.
void TCipher::CodeBuffer(const uint8_t* src, uint8_t* dst, size_t size, bool encode) {
  const size_t b = static_cast<size_t>(FBufSize);
  uint8_t* f = FFeedback.data();
  uint8_t* k = FBuffer.data();
  size_t i = 0;
  switch (FMode) {
    case cmCTS:
    case cmCBC: {
      const bool cts = FMode == cmCTS;
      for (; i + b <= size; i += b) {
        if (encode) {
          XorBytes(dst + i, src + i, f, b);
          Encode(dst + i);
          // CTS: F := C xor F; CBC: F := C.
          if (cts)
            XorBytes(f, dst + i, f, b);
          else
            std::memcpy(f, dst + i, b);
        } else {
          std::memcpy(k, src + i, b);  // keep C: dest may overwrite source
          std::memcpy(dst + i, src + i, b);
          Decode(dst + i);
          XorBytes(dst + i, dst + i, f, b);
          if (cts)
            XorBytes(f, k, f, b);
          else
            std::memcpy(f, k, b);
        }
      }
      // The tail is xored with the enciphered feedback. That step is its own inverse, so both
      // directions run Encode here and the same code serves them.
      if (i < size) {
        std::memcpy(k, f, b);
        Encode(k);
        XorBytes(dst + i, src + i, k, size - i);
        if (cts) XorBytes(f, k, f, b);
      }
      break;
    }
    case cmCFB:
    case cmOFB:
      // Works byte by byte, with one Encode per byte in both directions. The feedback moves up by
      // one and takes in the enciphered byte for CFB, which is out when enciphering and in when
      // deciphering, or the key byte for OFB.
      for (; i < size; ++i) {
        std::memcpy(k, f, b);
        Encode(k);
        const uint8_t in = src[i];
        const uint8_t out = in ^ k[0];
        dst[i] = out;
        std::memmove(f, f + 1, b - 1);
        f[b - 1] = FMode == cmOFB ? k[0] : encode ? out : in;
      }
      break;
    case cmECB:
      for (; i + b <= size; i += b) {
        if (dst != src) std::memcpy(dst + i, src + i, b);
        if (encode)
          Encode(dst + i);
        else
          Decode(dst + i);
      }
      // A short last block is xored with the encipherment of a zero block,
      // so that deciphering restores it.
      if (i < size) {
        std::memset(k, 0, b);
        Encode(k);
        XorBytes(dst + i, src + i, k, size - i);
      }
      break;
  }
}

// The result is raw bytes of the same length as the source and may contain zeros, so it is no
// printable text.
std::string TCipher::EncodeString(const std::string& source) {
  std::string out(source.size(), '\0');
  EncodeBuffer(source.data(), out.data(), static_cast<intptr_t>(source.size()));
  return out;
}

std::string TCipher::DecodeString(const std::string& source) {
  std::string out(source.size(), '\0');
  DecodeBuffer(source.data(), out.data(), static_cast<intptr_t>(source.size()));
  return out;
}

void TCipher::EncodeStream(TStream* source, TStream* dest, int32_t dataSize) {
  CodeStream(source, dest, dataSize, true);
}

void TCipher::DecodeStream(TStream* source, TStream* dest, int32_t dataSize) {
  CodeStream(source, dest, dataSize, false);
}

// A null dest means in place, and a negative dataSize means the whole stream from its start. With
// a key check the enciphered stream begins with h extra bytes, which deciphering compares and
// drops.
void TCipher::CodeStream(TStream* source, TStream* dest, int64_t dataSize, bool encode) {
  if (!source) return;
  const bool inPlace = !dest || dest == source;
  if (!dest) dest = source;
  if (dataSize < 0) {
    source->SetPosition(0);
    dataSize = source->Size();
  }
  // Only a key set through InitKey leaves a check to store; after a plain Init the stream holds
  // just the data.
  const bool keyCheck = IncludeHashKey() && GetFlag(0);
  const size_t h = keyCheck ? static_cast<size_t>(Hash().DigestKeySize()) : 0;
  int64_t readPos = source->Position();
  int64_t writePos = inPlace ? readPos : dest->Position();
  // Coded bytes waiting to be written. In place, output never overtakes
  // input: when the key check makes the output longer, the last h bytes wait
  // one chunk (and at the end are written behind the rest of the stream).
  std::vector<uint8_t> pending;
  if (keyCheck) {
    const uint8_t* check = Hash().DigestKey();
    if (encode) {
      pending.assign(check, check + h);
    } else {
      std::vector<uint8_t> head(h);
      const int32_t n = source->Read(head.data(), static_cast<int32_t>(h));
      // A wrong key is noticed here, before anything is written, so an in-place stream is still
      // unchanged when this throws.
      if (n != static_cast<int32_t>(h) || std::memcmp(head.data(), check, h) != 0)
        throw ECipherException("Encryptionkey is invalid", errKeyInvalid);
      readPos += n;
    }
  }
  // 4096 is a multiple of the 8 and 16 byte blocks used here, so with full reads only the last
  // chunk can end in a short block.
  std::vector<uint8_t> chunk(4096);
  int64_t left = dataSize;
  // In place with a key check the rest of the stream moves by h bytes too.
  const bool moveRest = inPlace && h > 0;
  for (;;) {
    // The data to code comes first. After it, an in-place run with a key check goes on reading the
    // rest of the stream, which is moved without being coded.
    const int32_t want = left > 0 ? static_cast<int32_t>(std::min<int64_t>(left, 4096)) : moveRest ? 4096 : 0;
    if (want == 0) break;
    if (inPlace) source->SetPosition(readPos);
    const int32_t n = source->Read(chunk.data(), want);
    if (n <= 0) break;
    readPos += n;
    if (left > 0) {
      CodeBuffer(chunk.data(), chunk.data(), static_cast<size_t>(n), encode);
      left -= n;
    }
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
    // In place, writing may go only as far as reading has come. Enciphering with a 20-byte check
    // has 4116 bytes pending after the first chunk but only 4096 read, so 20 wait for the next
    // round.
    const size_t writable = inPlace ? static_cast<size_t>(std::min<int64_t>(
                                          static_cast<int64_t>(pending.size()), readPos - writePos))
                                    : pending.size();
    if (inPlace) dest->SetPosition(writePos);
    dest->WriteBuffer(pending.data(), static_cast<int32_t>(writable));
    writePos += static_cast<int64_t>(writable);
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(writable));
  }
  if (!pending.empty()) {
    if (inPlace) dest->SetPosition(writePos);
    dest->WriteBuffer(pending.data(), static_cast<int32_t>(pending.size()));
    writePos += static_cast<int64_t>(pending.size());
  }
  // Deciphering in place drops the key check: the stream ends h bytes sooner.
  if (moveRest && !encode) dest->SetSize(writePos);
  SecureZero(chunk.data(), chunk.size());
  SecureZero(FBuffer.data(), FBuffer.size());
}

namespace {

// Comparing device and inode also recognises one file under two paths or through a link. If either
// file does not exist they count as different.
bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Blank means nothing but spaces and control characters; an empty name is blank as well.
bool IsBlank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) <= 32; });
}

}  // namespace

// A blank dest, or one that is the source itself, codes the file in place through a single stream.
// Otherwise the source is only read.
void TCipher::CodeFile(const std::string& source, const std::string& dest, bool encode) {
  if (!IsBlank(dest) && !SameFile(source, dest)) {
    TFileStream src(source, fmOpenRead | fmShareDenyNone);
    struct stat st;
    TFileStream dst(dest, stat(dest.c_str(), &st) == 0 ? fmOpenReadWrite : fmCreate);
    CodeStream(&src, &dst, -1, encode);
    // An existing target is opened without being emptied, so whatever the old, longer content left
    // behind the new end is cut off here.
    dst.SetSize(dst.Position());
  } else {
    TFileStream file(source, fmOpenReadWrite);
    CodeStream(&file, nullptr, -1, encode);
  }
}

void TCipher::EncodeFile(const std::string& source, const std::string& dest) { CodeFile(source, dest, true); }
void TCipher::DecodeFile(const std::string& source, const std::string& dest) { CodeFile(source, dest, false); }

// ---- class table ------------------------------------------------------------

namespace {

// Gives each cipher type a plain function whose address fits the Create pointer of the table.
template <typename T>
std::unique_ptr<TCipher> MakeCipher() {
  return std::make_unique<T>();
}

// SelfTest uses the name as its key, so changing the name also needs a new test vector. The sizes
// say that Blowfish works on 8-byte blocks with keys of up to 56 bytes; the last one is the work
// area FUser.
constexpr TCipherClassInfo kBlowfishInfo = {
    "TCipher_Blowfish", MakeCipher<TCipher_Blowfish>, {8, 56, 4168},
    {0x19, 0x71, 0xca, 0xcd, 0x2b, 0x9c, 0x85, 0x29, 0xda, 0x81, 0x47, 0xb7, 0xeb, 0xce, 0x16, 0xc6,
     0x91, 0x0e, 0x1d, 0xc8, 0x40, 0x12, 0x3e, 0x35, 0x70, 0xed, 0xbc, 0x96, 0x4c, 0x13, 0xd0, 0xb8}};
constexpr TCipherClassInfo kCast256Info = {
    "TCipher_Cast256", MakeCipher<TCipher_Cast256>, {16, 32, 384},
    {0xc5, 0xf1, 0x95, 0x87, 0x8a, 0x31, 0x1e, 0x42, 0x1c, 0x45, 0x10, 0x07, 0x49, 0xdf, 0xf2, 0x2d,
     0x75, 0x12, 0x05, 0xb7, 0xa9, 0xa3, 0x30, 0xda, 0x9e, 0xf1, 0x3b, 0x10, 0xfe, 0x62, 0x4f, 0x79}};
constexpr TCipherClassInfo k1DESInfo = {
    "TCipher_1DES", MakeCipher<TCipher_1DES>, {8, 8, 256},
    {0xad, 0x69, 0x42, 0xbb, 0xf6, 0x68, 0x20, 0x4d, 0x53, 0xcd, 0xc7, 0x62, 0x13, 0x93, 0x98, 0xc0,
     0x30, 0x0d, 0x85, 0x0b, 0xe2, 0xaa, 0x72, 0x09, 0x6f, 0xdb, 0x5f, 0x8e, 0xd3, 0xe4, 0xcf, 0x8a}};

}  // namespace

// Enciphers and then encodes as Base64, or undoes both in reverse order. Each call builds a new
// cipher whose start vector comes from the key, so the same key and data always give the same
// text. Empty data stays empty in both directions.
std::string BlowfishCryptString(const std::string& key, const std::string& data, bool encode) {
  if (data.empty()) return "";
  TCipher_Blowfish cipher;
  cipher.SetMode(cmCTS);
  cipher.InitKey(key, nullptr);
  return encode ? Base64EncodeStr(cipher.EncodeString(data)) : cipher.DecodeString(Base64DecodeStr(data));
}

TCipherClass TCipher_Blowfish::Class() { return TCipherClass(&kBlowfishInfo); }
TCipherClass TCipher_Cast256::Class() { return TCipherClass(&kCast256Info); }
TCipherClass TCipher_1DES::Class() { return TCipherClass(&k1DESInfo); }

// The base class allocates its buffers from these sizes. The records are compile-time constants,
// so they are ready even for a cipher created during static initialization.
TCipher_Blowfish::TCipher_Blowfish() : TCipher(kBlowfishInfo.Context) {}
TCipher_Cast256::TCipher_Cast256() : TCipher(kCast256Info.Context) {}
TCipher_1DES::TCipher_1DES() : TCipher(k1DESInfo.Context) {}

}  // namespace gs
