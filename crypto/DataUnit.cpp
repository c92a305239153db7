/*
 * Reads and writes two archive formats, a container of its own and ZIP, and codes the entries
 * stored in them. Reading starts with DetectArchiveFormat, which picks the format and sets the
 * stream position; ReadEntryHeader then describes one entry at a time and leaves the stream at its
 * data, which ExtractEntryStream or CodeEntryData turns back into plain bytes. Writing a ZIP runs
 * through WriteLocalHeader for each entry, which also collects the central records, and ends with
 * WriteCentralDirectory. The position of the archive stream is the state these steps share, so
 * their order matters. Most failures, stream exceptions among them, come back as false or -1.
 */
#include "crypto/DataUnit.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Components/Lib/CRC32Unit.h"
#include "platform/RandomSource.h"

namespace gs {

namespace {

constexpr int32_t kStreamChunk = 650535;
// Caps the read buffer of ExtractEntryStream, not the size of an entry: larger entries pass
// through the buffer in several rounds. The cap also keeps each round within the 32-bit input
// count of zlib.
constexpr int64_t kMaxExtractBuffer = 50000000;

// All numbers in both formats are stored low byte first, so 0x0102 becomes the bytes 02 01. The
// wider writers are built on this one and keep that order.
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}
void Put64(std::string& s, uint64_t v) {
  Put32(s, static_cast<uint32_t>(v & 0xFFFFFFFFu));
  Put32(s, static_cast<uint32_t>(v >> 32));
}
// The casts to uint8_t matter because char may be signed: without them a byte of 0x80 or more
// would be sign-extended and set all the higher bits of the result.
uint16_t Get16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}
uint32_t Get32(const char* p) { return Get16(p) | (static_cast<uint32_t>(Get16(p + 2)) << 16); }
uint64_t Get64(const char* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }
void Set32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Set16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void Set64(std::string& s, size_t at, uint64_t v) {
  Set32(s, at, static_cast<uint32_t>(v & 0xFFFFFFFFu));
  Set32(s, at + 4, static_cast<uint32_t>(v >> 32));
}

// Up to count bytes from the stream's position (fewer at its end).
std::string ReadUpTo(TStream& s, int64_t count) {
  std::string out;
  if (count <= 0) return out;
  out.resize(static_cast<size_t>(count));
  size_t got = 0;
  while (got < out.size()) {
    const int32_t want = static_cast<int32_t>(std::min<size_t>(out.size() - got, 1 << 30));
    const int32_t n = s.Read(out.data() + got, want);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// A stream call takes a 32-bit count, so larger data goes out in parts of at most 1 GiB: 2.5 GiB
// takes three calls.
void WriteAll(TStream& s, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const int32_t part = static_cast<int32_t>(std::min<size_t>(data.size() - done, 1 << 30));
    s.WriteBuffer(data.data() + done, part);
    done += static_cast<size_t>(part);
  }
}

// Raw deflate data: the zlib stream without its 2-byte header and 4-byte check.
std::string StripZlibFrame(const std::string& z) { return z.size() < 6 ? std::string() : z.substr(2, z.size() - 6); }

uint32_t FinishCRC(uint32_t reg) { return reg ^ 0xFFFFFFFFu; }

// Finds sig searching backwards from `from`: steps of 197 bytes, 200-byte
// windows, first occurrence within a window; -1 when absent or unreadable.
int64_t FindSignatureBackwards(TStream& a, int64_t from, uint32_t sig) {
  std::string want;
  Put32(want, sig);
  int64_t at = from;
  for (;;) {
    if (at < 0) at = 0;
    try {
      a.SetPosition(at);
      const std::string window = ReadUpTo(a, 200);
      const size_t hit = window.find(want);
      if (hit != std::string::npos) return at + static_cast<int64_t>(hit);
    } catch (const std::exception&) {
      return -1;
    }
    if (at == 0) return -1;
    // Windows overlap by 3 bytes, one less than the signature, so a signature across a boundary is
    // still seen whole. After the window 1000..1199 comes 803..1002, which contains a signature at
    // 999..1002. A step of 200 would miss it.
    at -= 197;
  }
}

// The zip64 extended-information field of a central record: the 64-bit
// values present for the 32-bit fields that hold 0xFFFFFFFF.
bool ApplyZip64Extra(const std::string& extra, uint32_t uncompressed32, uint32_t compressed32, uint32_t offset32,
                     int64_t& uncompressed, int64_t& compressed, int64_t& offset) {
  size_t p = 0;
  while (p + 4 <= extra.size()) {
    const uint16_t tag = Get16(extra.data() + p);
    const uint16_t len = Get16(extra.data() + p + 2);
    const size_t end = p + 4 + len;
    if (end > extra.size()) return false;
    if (tag == 1) {
      size_t q = p + 4;
      // The values are packed without gaps in the order of the three calls below, and a value is
      // present only if its 32-bit field is 0xFFFFFFFF. If just the offset has that mark, the
      // first 8 bytes are the offset, so changing the order of the calls would assign values to
      // the wrong fields. Clearing the top bit keeps the results from being negative.
      auto take = [&](uint32_t value32, int64_t& value) {
        if (value32 != 0xFFFFFFFFu) return;
        if (q + 8 > end) return;
        value = static_cast<int64_t>(Get64(extra.data() + q) & 0x7FFFFFFFFFFFFFFFull);
        q += 8;
      };
      take(uncompressed32, uncompressed);
      take(compressed32, compressed);
      take(offset32, offset);
      return true;
    }
    p = end;
  }
  return false;
}

// Up to count bytes into buf from the stream's position (fewer only at its end).
int64_t ReadInto(TStream& s, char* buf, int64_t count) {
  int64_t got = 0;
  while (got < count) {
    const int32_t n = s.Read(buf + got, static_cast<int32_t>(std::min<int64_t>(count - got, 1 << 30)));
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// The data descriptor at the stream's position, after an entry whose sizes
// were unknown: an optional signature, the CRC, then both sizes in 32 bits
// (64 bits with zip64). Its length when it holds exactly what inflating the
// entry gave, else 0.
int64_t MatchDescriptor(TStream& Archive, uint32_t crc, int64_t compressed, int64_t uncompressed, bool zip64) {
  // 24 bytes is the longest form: 4 of signature, 4 of CRC and two 64-bit sizes. The read moves
  // the stream, so callers set the position themselves afterwards.
  const std::string d = ReadUpTo(Archive, 24);
  const auto wide = [&](size_t at) {
    return d.size() >= at + 20 && Get32(d.data() + at) == crc && Get64(d.data() + at + 4) == static_cast<uint64_t>(compressed) &&
           Get64(d.data() + at + 12) == static_cast<uint64_t>(uncompressed);
  };
  // The 32-bit fields are compared with the full 64-bit sizes, so an entry of 4 GiB or more cannot
  // match through its low 32 bits alone.
  const auto narrow = [&](size_t at) {
    return d.size() >= at + 12 && Get32(d.data() + at) == crc &&
           Get32(d.data() + at + 4) == static_cast<uint64_t>(compressed) &&
           Get32(d.data() + at + 8) == static_cast<uint64_t>(uncompressed);
  };
  // The form with a signature is tried first, then the one without. A match at 4 with narrow sizes
  // gives the length 16, one at 0 gives 12. The wide form is tried last even without the zip64
  // mark, since a writer may use 64-bit sizes without announcing them in the local header.
  for (const size_t at : {size_t{4}, size_t{0}}) {
    if (at == 4 && (d.size() < 4 || Get32(d.data()) != kZipDescriptorSignature)) continue;
    if (zip64 && wide(at)) return static_cast<int64_t>(at) + 20;
    if (narrow(at)) return static_cast<int64_t>(at) + 12;
    if (wide(at)) return static_cast<int64_t>(at) + 20;
  }
  return 0;
}

}  // namespace

// These 26 bytes appear in two places: right after the signature of a local header, and after the
// signature and a 2-byte version in a central record. That is why ReadZipFromDirectory decodes
// from offset 6 and ReadZipLocal from the byte after the signature.
std::string EncodeCommonFileHeader(const TCommonFileHeader& h) {
  std::string s;
  Put16(s, h.VersionNeededToExtract);
  Put16(s, h.GeneralPurposeBitFlag);
  Put16(s, h.CompressionMethod);
  Put32(s, h.LastModFileTimeDate);
  Put32(s, h.Crc32);
  Put32(s, h.CompressedSize);
  Put32(s, h.UncompressedSize);
  Put16(s, h.FilenameLength);
  Put16(s, h.ExtraFieldLength);
  return s;
}

// Does no length check: p must point to at least 26 readable bytes. The offsets follow the field
// order of EncodeCommonFileHeader, and the two have to change together.
TCommonFileHeader DecodeCommonFileHeader(const char* p) {
  TCommonFileHeader h;
  h.VersionNeededToExtract = Get16(p);
  h.GeneralPurposeBitFlag = Get16(p + 2);
  h.CompressionMethod = Get16(p + 4);
  h.LastModFileTimeDate = Get32(p + 6);
  h.Crc32 = Get32(p + 10);
  h.CompressedSize = Get32(p + 14);
  h.UncompressedSize = Get32(p + 18);
  h.FilenameLength = Get16(p + 22);
  h.ExtraFieldLength = Get16(p + 24);
  return h;
}

// The record takes 17 bytes without padding. The single byte for Encrypted puts the CRC at offset
// 13, which is why the fields are coded one by one and the struct is not copied as a whole.
std::string EncodeArchiveEntry(const TArchiveEntry& e) {
  std::string s;
  Put32(s, static_cast<uint32_t>(e.FileDate));
  Put32(s, static_cast<uint32_t>(e.Size));
  Put32(s, e.Flags);
  s.push_back(static_cast<char>(e.Encrypted));
  Put32(s, e.Crc32);
  return s;
}

TArchiveEntry DecodeArchiveEntry(const char* p) {
  TArchiveEntry e;
  e.FileDate = static_cast<int32_t>(Get32(p));
  e.Size = static_cast<int32_t>(Get32(p + 4));
  e.Flags = Get32(p + 8);
  e.Encrypted = static_cast<uint8_t>(p[12]);
  e.Crc32 = Get32(p + 13);
  return e;
}

std::string EncodeArchiveHeader(const TArchiveHeader& h) {
  std::string s(1, static_cast<char>(h.IsContainer));
  Put32(s, h.Version);
  Put32(s, static_cast<uint32_t>(h.Date));
  return s;
}

TArchiveHeader DecodeArchiveHeader(const char* p) {
  TArchiveHeader h;
  h.IsContainer = static_cast<uint8_t>(p[0]);
  h.Version = Get32(p + 1);
  h.Date = static_cast<int32_t>(Get32(p + 5));
  return h;
}

// ---- traditional encryption -----------------------------------------------

void TZIPEncryptDecrypt::InitKeys(const std::string& password) {
  gKeys[0] = 0x12345678u;
  gKeys[1] = 0x23456789u;
  gKeys[2] = 0x34567890u;
  for (char c : password) UpdateKeys(static_cast<uint8_t>(c));
}

// Depends on the third key alone and changes nothing, so it may be called before the plain byte is
// known. With an empty password the low half 0x7890 becomes 0x7892, 0x7892 * 0x7893 is 952740822,
// and bits 8 to 15 of that give the key byte 0xAB. Both factors stay below 65536, so the product
// fits 32 bits.
uint8_t TZIPEncryptDecrypt::KeyByte() const {
  const uint32_t t = (gKeys[2] & 0xFFFF) | 2;
  return static_cast<uint8_t>(((t * (t ^ 1)) >> 8) & 0xFF);
}

// Takes the plain byte in both directions: after ciphering when encrypting, after deciphering when
// decrypting. The steps are chained, the first key feeding the second and the top byte of the
// second feeding the third, so one wrong or missing byte spoils all that follows. CRC32Update
// works here on the bare register, without the final inversion of FinishCRC.
void TZIPEncryptDecrypt::UpdateKeys(uint8_t plain) {
  gKeys[0] = CRC32Update(gKeys[0], &plain, 1);
  gKeys[1] = (gKeys[1] + (gKeys[0] & 0xFF)) * 134775813u + 1;
  const uint8_t top = static_cast<uint8_t>(gKeys[1] >> 24);
  gKeys[2] = CRC32Update(gKeys[2], &top, 1);
}

// Prepares the 12-byte header that precedes the data and enciphers it at once, so the keys have
// already moved on by 12 bytes when the first data arrives. For the CRC 0xAABBCCDD the last two
// plain bytes are 0xBB and 0xAA; the final one is what TZIPDecryptor compares.
TZIPEncryptor::TZIPEncryptor(uint32_t CRC, const std::string& Password) {
  InitKeys(Password);
  uint8_t random[10];
  RandomBytes(random, sizeof(random));
  Header.resize(12);
  for (size_t i = 0; i < 10; ++i) Header[i] = static_cast<char>(random[i] % 126);
  Header[10] = static_cast<char>((CRC >> 16) & 0xFF);
  Header[11] = static_cast<char>((CRC >> 24) & 0xFF);
  for (char& c : Header) {
    const uint8_t p = static_cast<uint8_t>(c);
    c = static_cast<char>(p ^ KeyByte());
    UpdateKeys(p);
  }
}

// Enciphers the caller's buffer in place and also returns the result. The first call puts the
// header in front, so its result is 12 bytes longer than the input; later calls return the same
// length. The pieces of one entry must come in order, because the keys carry over from call to
// call.
std::string TZIPEncryptor::Encrypt(void* DataPtr, intptr_t Len) {
  auto* bytes = static_cast<uint8_t*>(DataPtr);
  for (intptr_t i = 0; i < Len; ++i) {
    const uint8_t p = bytes[i];
    bytes[i] = static_cast<uint8_t>(p ^ KeyByte());
    UpdateKeys(p);
  }
  std::string out = std::move(Header);
  Header.clear();
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(Len > 0 ? Len : 0));
  return out;
}

std::string TZIPEncryptor::Encrypt(const std::string& Data) {
  std::string copy = Data;
  return Encrypt(copy.data(), static_cast<intptr_t>(copy.size()));
}

TZIPDecryptor::TZIPDecryptor(const std::string& Password, uint32_t ACRC) : FCRC(ACRC) { InitKeys(Password); }

// The first call must bring the whole 12-byte header. It reports skip = 12, the number of leading
// bytes the caller has to pass over, and later calls report 0. Count can be below 12 on that call,
// so the caller must compare skip with the bytes it has.
void TZIPDecryptor::Decrypt(void* buffer, intptr_t Count, int32_t& skip) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (intptr_t i = 0; i < Count; ++i) {
    const uint8_t p = static_cast<uint8_t>(bytes[i] ^ KeyByte());
    bytes[i] = p;
    UpdateKeys(p);
  }
  skip = 0;
  if (!FFirst) return;
  Header.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(std::min<intptr_t>(Count, 12)));
  skip = 12;
  FFirst = false;
  // Only one byte is compared, so about one wrong password in 256 gets past this point and has to
  // be caught by the inflating or the CRC of the data. An FCRC of 0 turns the comparison off.
  if (FCRC != 0 && (Header.size() < 12 || static_cast<uint8_t>(Header[11]) != (FCRC >> 24)))
    throw Exception(kWrongPasswordText);
}

std::string ZipEncryptString(const std::string& Data, const std::string& Password, uint32_t CRC) {
  TZIPEncryptor e(CRC, Password);
  return e.Encrypt(Data);
}

// ---- entry coding -----------------------------------------------------------

bool CodeEntryData(bool Encode, const std::string& Password, const TArchiveHeader& Header, TArchiveEntry& Entry,
                   std::string& Data, std::unique_ptr<TCipher_Cast256>& Cipher, TZCompressionLevel Level) {
  // Creates and keys the cipher on first use and leaves it in the caller's pointer, so that the
  // pass phrase is hashed once for a run of entries. The password of later calls is not looked at
  // while that cipher exists: for another password the caller has to reset the pointer. Done after
  // each entry restarts the chain, which makes entries decodable independently of each other.
  auto cipher = [&]() -> TCipher_Cast256& {
    if (!Cipher) {
      Cipher = std::make_unique<TCipher_Cast256>();
      Cipher->SetMode(cmCTS);
      Cipher->InitKey(Password, nullptr);
    }
    return *Cipher;
  };
  if (Encode) {
    Entry.Encrypted = Password.empty() ? 0 : 1;
    // The CRC must be taken from the plain data, before compression replaces it: the reading side
    // compares it after inflating, and the ZIP encryption header below needs it too. Entry.Size is
    // left for the caller to fill in.
    Entry.Crc32 = StringCRC32(Data);
    Data = ZCompressString(Data, Level);
    if (!Header.IsContainer) Data = StripZlibFrame(Data);
    if (Entry.Encrypted) {
      if (Header.IsContainer) {
        Data = cipher().EncodeString(Data);
        cipher().Done();
      } else {
        Data = ZipEncryptString(Data, Password, Entry.Crc32);
      }
    }
    return true;
  }
  if (Entry.Encrypted) {
    if (Password.empty()) return false;
    Data = cipher().DecodeString(Data);
    cipher().Done();
  }
  if (!(Entry.Flags & kEntryStored)) {
    // The declared size bounds the output of version 3 entries. Older ones
    // carry no size and no CRC: a damaged stream or one that reaches the
    // general limit is all that tells a lost file from a good one.
    const int32_t limit = Header.Version >= 3 && Entry.Size >= 0 ? std::max(Entry.Size, 1) : kDefaultDecompressionLimit;
    if (!InflateEntryData(Data, limit)) return false;
  }
  if (Header.Version >= 3) return StringCRC32(Data) == Entry.Crc32;
  return true;
}

// Replaces Data only on success; on failure it keeps the compressed bytes. The output buffer
// belongs to this function after the call and is released on both paths.
bool InflateEntryData(std::string& Data, int32_t Limit) {
  if (Data.size() > static_cast<size_t>(INT32_MAX)) return false;
  void* out = nullptr;
  int32_t size = 0;
  const bool ok = ZDecompressBuf(Data.data(), static_cast<int32_t>(Data.size()), out, size, 0, Limit);
  if (ok) Data.assign(static_cast<const char*>(out), static_cast<size_t>(size));
  std::free(out);
  return ok;
}

// Covers the whole stream from position 0, wherever it stands, and puts the position back
// afterwards. For an empty stream the register is inverted straight back, which gives 0.
uint32_t FileCRC32(TStream& F) {
  const int64_t keep = F.Position();
  F.SetPosition(0);
  uint32_t reg = 0xFFFFFFFFu;
  std::string chunk(kStreamChunk, '\0');
  for (int32_t n; (n = F.Read(chunk.data(), kStreamChunk)) > 0;) reg = CRC32Update(reg, chunk.data(), static_cast<size_t>(n));
  F.SetPosition(keep);
  return FinishCRC(reg);
}

bool StreamCompressEntry(TStream& Source, TStream& Dest, const std::string& Password, TArchiveEntry& Entry,
                         uint32_t& CompressedSize, TZCompressionLevel Level) {
  Entry.Encrypted = Password.empty() ? 0 : 1;
  CompressedSize = 0;
  std::unique_ptr<TZIPEncryptor> encryptor;
  // The encryption header contains CRC bytes and goes out before any data, so an encrypted source
  // is read twice. The first pass starts at 0 while compression starts at the current position, so
  // Source has to stand at its beginning for the CRC to match the data.
  if (Entry.Encrypted) {
    Entry.Crc32 = FileCRC32(Source);
    encryptor = std::make_unique<TZIPEncryptor>(Entry.Crc32, Password);
  }
  TZStreamCompressor z(Level);
  uint32_t reg = 0xFFFFFFFFu;
  size_t headLeft = 2;  // the zlib header at the very start
  std::string carry;  // the last 4 bytes seen: the zlib check, dropped at the end
  // Moves what the compressor has produced to Dest, without the zlib frame. The end is not known
  // in advance, so the last 4 bytes are held back each time. If the first output has 10 bytes, 2
  // are dropped as header, 4 are written and 4 stay in carry; what remains there after the last
  // call is the check value and is discarded. Only bytes that are really written may be
  // enciphered, or the keys would run ahead.
  auto emit = [&]() {
    std::string out(reinterpret_cast<const char*>(z.CompressedData), static_cast<size_t>(z.CompressedDataSize));
    z.ClearBuffer();
    const size_t cut = std::min(headLeft, out.size());
    out.erase(0, cut);
    headLeft -= cut;
    carry += out;
    if (carry.size() <= 4) return;
    std::string ready = carry.substr(0, carry.size() - 4);
    carry.erase(0, carry.size() - 4);
    if (encryptor) ready = encryptor->Encrypt(ready);
    WriteAll(Dest, ready);
    // Counts the bytes as written, so the 12 bytes of the encryption header are included, as the
    // compressed size of a ZIP entry requires.
    CompressedSize += static_cast<uint32_t>(ready.size());
  };
  std::string chunk(kStreamChunk, '\0');
  for (;;) {
    const int32_t n = Source.Read(chunk.data(), kStreamChunk);
    if (n <= 0) {
      z.Flush();
      emit();
      break;
    }
    if (!encryptor) reg = CRC32Update(reg, chunk.data(), static_cast<size_t>(n));
    if (!z.Compress(chunk.data(), n, false)) return false;
    if (z.CompressedDataSize > 0) emit();
  }
  if (encryptor && !encryptor->Header.empty()) {
    // An empty file still carries the encryption header.
    const std::string header = encryptor->Encrypt(nullptr, 0);
    WriteAll(Dest, header);
    CompressedSize += static_cast<uint32_t>(header.size());
  }
  if (!encryptor) Entry.Crc32 = FinishCRC(reg);
  return true;
}

// Target may already hold part of the output when this returns false, since the CRC can be judged
// only after the last byte; the caller has to discard it then. For an entry of unknown size,
// success also fills in the sizes, the CRC and the descriptor length in Info and leaves the stream
// behind the descriptor, ready for the next header.
bool ExtractEntryStream(TStream& Archive, TStream& Target, const std::string& Password, TArchiveEntryInfo& Info) {
  if (Info.DataSize <= 0 && !Info.SizeUnknown) return true;
  try {
    const bool decipher = Info.Entry.Encrypted && !Password.empty();
    if (Info.Entry.Encrypted && !decipher) return false;
    const int64_t dataStart = Archive.Position();
    const int64_t available = std::max<int64_t>(Archive.Size() - dataStart, 0);
    // Data declared past the end of the archive was cut off.
    if (!Info.SizeUnknown && Info.DataSize > available) return false;
    const bool stored = Info.Entry.Flags & kEntryStored;
    std::unique_ptr<TZIPDecryptor> decryptor;
    // Writers that put the sizes after the data cannot know the CRC when they
    // write the encryption header: its check byte is then the high byte of
    // the file time.
    const uint32_t check = Info.ZipFlags & 0x08 ? ((static_cast<uint32_t>(Info.Entry.FileDate) >> 8) & 0xFF) << 24
                                                 : Info.Entry.Crc32;
    if (decipher) decryptor = std::make_unique<TZIPDecryptor>(Password, check);
    if (Info.SizeUnknown && stored) {
      // Nothing marks where stored data of unknown size ends; only an empty
      // entry (its descriptor right after the encryption header, if any) can
      // be told.
      std::string header = ReadUpTo(Archive, decryptor ? 12 : 0);
      int32_t skip = 0;
      if (decryptor && header.size() == 12) decryptor->Decrypt(header.data(), 12, skip);
      const int64_t headerSize = static_cast<int64_t>(header.size());
      // An empty entry has the CRC 0 and the plain size 0, and its compressed size is just that of
      // the encryption header: 12 with a password, 0 without. The stream already stands behind
      // that header, where the descriptor has to begin.
      const int64_t length = MatchDescriptor(Archive, 0, headerSize, 0, Info.Zip64);
      if (length == 0) return false;
      Info.DataSize = headerSize;
      Info.UncompressedSize = 0;
      Info.Entry.Crc32 = 0;
      Info.DescriptorSize = length;
      Archive.SetPosition(dataStart + headerSize + length);
      return true;
    }
    z_stream zs{};
    // Negative window bits tell zlib to expect raw deflate data, without header and check value.
    // The guard below releases the inflater on each way out, including exceptions from the
    // streams; stored entries never set one up.
    if (!stored && inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
    struct TEnd {
      z_stream* S;
      bool On;
      ~TEnd() {
        if (On) inflateEnd(S);
      }
    } end{&zs, !stored};

    // The output never grows past the declared size; without one, past what
    // the descriptor can state.
    const int64_t limit = !Info.SizeUnknown ? Info.UncompressedSize : Info.Zip64 ? INT64_MAX : int64_t{0xFFFFFFFF};
    int64_t written = 0;
    uint32_t reg = 0xFFFFFFFFu;
    bool finished = stored;
    constexpr size_t kOutSize = 256 * 1024;
    const auto out = std::make_unique_for_overwrite<char[]>(kOutSize);
    // The limit is tested before anything is written, so a stream that expands beyond its declared
    // size fails without passing the excess to Target. The CRC is taken over the same bytes that
    // are written.
    auto deliver = [&](const char* p, size_t n) {
      if (n == 0) return true;
      if (written + static_cast<int64_t>(n) > limit) return false;
      reg = CRC32Update(reg, p, n);
      size_t done = 0;
      while (done < n) {
        const int32_t part = static_cast<int32_t>(std::min<size_t>(n - done, 1 << 30));
        Target.WriteBuffer(p + done, part);
        done += static_cast<size_t>(part);
      }
      written += static_cast<int64_t>(n);
      return true;
    };
    // The buffer is sized by what can still come, never by a declared size
    // alone, and is not cleared before it is read into.
    int64_t remaining = Info.SizeUnknown ? available : Info.DataSize;
    const int64_t bufferSize = std::clamp<int64_t>(std::min(remaining, available), 1, kMaxExtractBuffer);
    const auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(bufferSize));
    int64_t headerBytes = 0;
    while (remaining > 0 && !(finished && Info.SizeUnknown)) {
      const int64_t got = ReadInto(Archive, buffer.get(), std::min(bufferSize, remaining));
      if (got <= 0) return false;
      remaining -= got;
      int64_t from = 0;
      if (decryptor) {
        int32_t skip = 0;
        decryptor->Decrypt(buffer.get(), static_cast<intptr_t>(got), skip);
        from = skip;
        headerBytes += skip;
      }
      // Holds when the data is shorter than the 12-byte encryption header. Without this test the
      // subtractions below would turn negative and become huge unsigned counts.
      if (from > got) return false;
      if (stored) {
        if (!deliver(buffer.get() + from, static_cast<size_t>(got - from))) return false;
        continue;
      }
      if (finished) continue;  // bytes after the end of the deflate stream
      zs.next_in = reinterpret_cast<Bytef*>(buffer.get() + from);
      zs.avail_in = static_cast<uInt>(got - from);
      // Repeats while the output buffer comes back full, because more output may be waiting
      // although the input is used up. If the output had ended exactly at the buffer's edge, the
      // extra round makes no progress and zlib reports Z_BUF_ERROR, which is therefore not a
      // failure here.
      do {
        zs.next_out = reinterpret_cast<Bytef*>(out.get());
        zs.avail_out = static_cast<uInt>(kOutSize);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
        if (!deliver(out.get(), kOutSize - zs.avail_out)) return false;
        if (rc == Z_STREAM_END) finished = true;
      } while (!finished && zs.avail_out == 0);
    }
    // The input ran out before the deflate stream reached its end marker, so the entry is
    // incomplete even if all bytes so far were valid.
    if (!finished) return false;
    const uint32_t crc = FinishCRC(reg);
    if (!Info.SizeUnknown) return crc == Info.Entry.Crc32;

    // The descriptor follows the last byte the deflate stream used.
    const int64_t consumed = headerBytes + static_cast<int64_t>(zs.total_in);
    Archive.SetPosition(dataStart + consumed);
    const int64_t length = MatchDescriptor(Archive, crc, consumed, written, Info.Zip64);
    if (length == 0) return false;
    Info.DataSize = consumed;
    Info.UncompressedSize = written;
    Info.Entry.Crc32 = crc;
    Info.Entry.Size = static_cast<int32_t>(std::min<int64_t>(written, INT32_MAX));
    Info.DescriptorSize = length;
    Archive.SetPosition(dataStart + consumed + length);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- reading ----------------------------------------------------------------

namespace {

// Takes the sizes and CRC from the central record, which has them even when the local header
// leaves them to a descriptor. ZipFlags is still passed on, because bit 3 decides which check byte
// the decryptor expects.
bool ReadZipFromDirectory(TStream& Archive, TArchiveEntryInfo& Info, TZipDirectory& dir) {
  if (dir.Read >= dir.Count || dir.Next + kFileHeaderSize > dir.Records.size()) return false;
  const char* p = dir.Records.data() + dir.Next;
  if (Get32(p) != kZipCentralSignature) return false;
  const TCommonFileHeader h = DecodeCommonFileHeader(p + 6);
  const uint16_t commentLen = Get16(p + 32);
  const uint32_t offset32 = Get32(p + 42);
  const size_t nameAt = dir.Next + kFileHeaderSize;
  // The three lengths are 16-bit values from the archive, so the sum cannot overflow, and it is
  // checked against the loaded records before name and extra data are cut out.
  const size_t end = nameAt + h.FilenameLength + h.ExtraFieldLength + commentLen;
  if (end > dir.Records.size()) return false;
  std::string name = dir.Records.substr(nameAt, h.FilenameLength);
  const std::string extra = dir.Records.substr(nameAt + h.FilenameLength, h.ExtraFieldLength);
  int64_t uncompressed = h.UncompressedSize, compressed = h.CompressedSize, offset = offset32;
  ApplyZip64Extra(extra, h.UncompressedSize, h.CompressedSize, offset32, uncompressed, compressed, offset);
  // Only stored and deflated data can be read; an entry of another method
  // ends the list short, which callers take for a damaged archive.
  if (h.CompressionMethod != 0 && h.CompressionMethod != 8) return false;

  // The data follows the local header, whose own name and extra lengths count.
  Archive.SetPosition(offset);
  const std::string local = ReadUpTo(Archive, 4 + kCommonFileHeaderSize);
  if (local.size() < 4 + kCommonFileHeaderSize || Get32(local.data()) != kZipLocalSignature) return false;
  // The cursor moves only after both headers have been accepted. An entry that fails leaves it in
  // place, so another call meets the same record again and does not skip it silently.
  dir.Next = end;
  ++dir.Read;
  const TCommonFileHeader lh = DecodeCommonFileHeader(local.data() + 4);
  Archive.SetPosition(offset + 4 + static_cast<int64_t>(kCommonFileHeaderSize) + lh.FilenameLength +
                      lh.ExtraFieldLength);
  std::replace(name.begin(), name.end(), '/', '\\');
  Info.Name = name;
  Info.DataSize = compressed;
  Info.UncompressedSize = uncompressed;
  Info.Entry.FileDate = static_cast<int32_t>(h.LastModFileTimeDate);
  Info.Entry.Size = static_cast<int32_t>(std::min<int64_t>(uncompressed, INT32_MAX));
  Info.Entry.Flags = h.CompressionMethod == 0 ? kEntryStored : 0;
  Info.Entry.Encrypted = h.GeneralPurposeBitFlag & 1;
  Info.Entry.Crc32 = h.Crc32;
  Info.ZipFlags = h.GeneralPurposeBitFlag;
  return true;
}

// Works without a directory by scanning from the current position one byte at a time, which steps
// over whatever lies between entries, such as a data descriptor. The first central record ends the
// list, and the stream is left standing on it.
bool ReadZipLocal(TStream& Archive, TArchiveEntryInfo& Info) {
  const int64_t size = Archive.Size();
  for (;;) {
    const int64_t at = Archive.Position();
    const std::string sig = ReadUpTo(Archive, 4);
    if (sig.size() < 4) {
      Archive.SetPosition(at);
      return false;
    }
    const uint32_t v = Get32(sig.data());
    if (v == kZipCentralSignature) {
      Archive.SetPosition(at);
      return false;
    }
    if (v == kZipLocalSignature) break;
    Archive.SetPosition(at + 1);
    if (at + 1 >= size) return false;
  }
  const std::string raw = ReadUpTo(Archive, kCommonFileHeaderSize);
  if (raw.size() < kCommonFileHeaderSize) return false;
  const TCommonFileHeader h = DecodeCommonFileHeader(raw.data());
  std::string name = ReadUpTo(Archive, h.FilenameLength);
  if (name.size() < h.FilenameLength) return false;
  const std::string extra = ReadUpTo(Archive, h.ExtraFieldLength);
  if (extra.size() < h.ExtraFieldLength) return false;
  int64_t uncompressed = h.UncompressedSize, compressed = h.CompressedSize, offset = 0;
  Info.Zip64 = ApplyZip64Extra(extra, h.UncompressedSize, h.CompressedSize, 0, uncompressed, compressed, offset);
  // With bit 3 the sizes (and the CRC) follow the data; writers leave zeros here.
  Info.SizeUnknown = (h.GeneralPurposeBitFlag & 0x08) && (compressed == 0 || compressed == 0xFFFFFFFFll);
  std::replace(name.begin(), name.end(), '/', '\\');
  Info.Name = name;
  Info.DataSize = Info.SizeUnknown ? 0 : compressed;
  Info.UncompressedSize = Info.SizeUnknown ? 0 : uncompressed;
  Info.Entry.FileDate = static_cast<int32_t>(h.LastModFileTimeDate);
  Info.Entry.Size = static_cast<int32_t>(std::min<int64_t>(Info.UncompressedSize, INT32_MAX));
  Info.Entry.Flags = h.CompressionMethod == 0 ? kEntryStored : 0;
  Info.Entry.Encrypted = h.GeneralPurposeBitFlag & 1;
  Info.Entry.Crc32 = h.Crc32;
  Info.ZipFlags = h.GeneralPurposeBitFlag;
  return true;
}

bool ReadContainerEntry(const TArchiveHeader& Header, TStream& Archive, TArchiveEntryInfo& Info) {
  std::string name;
  // Up to version 1 the name sits in a fixed field of 256 bytes, a length byte followed by room
  // for 255 characters, and the whole field is consumed however short the name. Later versions
  // store the length byte and just that many characters.
  if (Header.Version <= 1) {
    const std::string field = ReadUpTo(Archive, 256);
    if (field.size() < 256) return false;
    name = field.substr(1, static_cast<uint8_t>(field[0]));
  } else {
    const std::string len = ReadUpTo(Archive, 1);
    if (len.empty()) return false;
    name = ReadUpTo(Archive, static_cast<uint8_t>(len[0]));
    if (name.size() < static_cast<uint8_t>(len[0])) return false;
  }
  // Only version 3 and later store the entry record; for older ones Info.Entry keeps its default
  // values. The 4-byte data size follows in all versions and is signed, so negative values have to
  // be refused.
  if (Header.Version >= 3) {
    const std::string e = ReadUpTo(Archive, kArchiveEntrySize);
    if (e.size() < kArchiveEntrySize) return false;
    Info.Entry = DecodeArchiveEntry(e.data());
  }
  const std::string size = ReadUpTo(Archive, 4);
  if (size.size() < 4) return false;
  const int32_t dataSize = static_cast<int32_t>(Get32(size.data()));
  if (dataSize < 0 || dataSize > Archive.Size()) return false;
  std::replace(name.begin(), name.end(), '/', '\\');
  Info.Name = name;
  Info.DataSize = dataSize;
  Info.UncompressedSize = Info.Entry.Size;
  return true;
}

}  // namespace

// False stands both for the regular end of the list and for a damaged header. Info is reset first,
// so nothing from the previous entry survives. Without a loaded directory the stream has to stand
// at the next header, that is, behind the previous entry's data; with one, the position on entry
// does not matter.
bool ReadEntryHeader(const TArchiveHeader& Header, TStream& Archive, TArchiveEntryInfo& Info,
                     TZipDirectory* Directory) {
  Info = TArchiveEntryInfo();
  try {
    if (Header.IsContainer) return ReadContainerEntry(Header, Archive, Info);
    if (Directory && Directory->Loaded) return ReadZipFromDirectory(Archive, Info, *Directory);
    return ReadZipLocal(Archive, Info);
  } catch (const std::exception&) {
    return false;
  }
}

// Gives a 56-byte record with zero counts. Its length field holds 44 because the signature and the
// length field itself, 12 bytes together, are not counted. The record also serves as the common
// form for archives without zip64, so later code needs only one set of offsets: 24 and 32 for the
// counts, 40 for the size and 48 for the offset of the directory.
std::string NewZip64EndRecord() {
  std::string r;
  Put32(r, kZip64EndSignature);
  Put64(r, 44);
  Put16(r, 0);   // version made by
  Put16(r, 20);  // version needed
  Put32(r, 0);
  Put32(r, 0);
  Put64(r, 0);
  Put64(r, 0);
  Put64(r, 0);
  Put64(r, 0);
  return r;
}

int64_t Zip64DirectoryOffset(const std::string& EndRecord) {
  return EndRecord.size() < kZip64EndRecordSize ? 0 : static_cast<int64_t>(Get64(EndRecord.data() + 48));
}

// Returns the position of the end record, the zip64 one where that is needed, and puts the stream
// back where it was. FirstOffset receives the local header offset from the first central record,
// or the archive size if there are no entries. The optional results may already be filled when -1
// is returned, so callers must go by the return value.
int64_t FindCentralDirectory(TStream& Archive, int64_t& FirstOffset, std::string* EndRecord,
                             std::unique_ptr<TMemoryStream>* CentralDirectory, std::string* Comment) {
  FirstOffset = -1;
  int64_t keep = 0;
  try {
    keep = Archive.Position();
  } catch (const std::exception&) {
    return -1;
  }
  auto restore = [&](int64_t result) {
    try {
      Archive.SetPosition(keep);
    } catch (const std::exception&) {
    }
    return result;
  };
  try {
    const int64_t size = Archive.Size();
    // An end record has 22 bytes without a comment, so it is first looked for exactly there. With
    // a comment of 10 bytes it starts at size - 32 and is found by the backward search.
    if (size < 22) return restore(-1);
    int64_t at = size - 22;
    Archive.SetPosition(at);
    std::string end = ReadUpTo(Archive, 22);
    if (end.size() < 22 || Get32(end.data()) != kZipEndSignature) {
      at = FindSignatureBackwards(Archive, size - 22, kZipEndSignature);
      if (at < 0) return restore(-1);
      Archive.SetPosition(at);
      end = ReadUpTo(Archive, 22);
      if (end.size() < 22) return restore(-1);
    }
    const uint16_t disk = Get16(end.data() + 4), dirDisk = Get16(end.data() + 6);
    const uint16_t onDisk = Get16(end.data() + 8), total = Get16(end.data() + 10);
    const uint32_t dirSize = Get32(end.data() + 12), dirOffset = Get32(end.data() + 16);
    const uint16_t commentLen = Get16(end.data() + 20);
    if (at < static_cast<int64_t>(dirOffset) && dirOffset != 0xFFFFFFFFu) return restore(-1);
    // Has to come before any other access to the archive: the comment follows the 22 bytes just
    // read, and the stream stands right behind them.
    if (Comment) *Comment = ReadUpTo(Archive, commentLen);

    std::string record;
    int64_t result = at;
    // A field at its highest value means that the real number is in the zip64 record. That record
    // normally lies 76 bytes before this one, 56 of its own and 20 of the locator, so the search
    // begins at a point it cannot start after.
    if (dirOffset == 0xFFFFFFFFu || onDisk == 0xFFFF || total == 0xFFFF || dirSize == 0xFFFFFFFFu) {
      const int64_t z = FindSignatureBackwards(Archive, at - static_cast<int64_t>(kZip64EndRecordSize),
                                               kZip64EndSignature);
      if (z < 0) return restore(-1);
      Archive.SetPosition(z);
      record = ReadUpTo(Archive, kZip64EndRecordSize);
      if (record.size() < kZip64EndRecordSize) return restore(-1);
      result = z;
    } else {
      record = NewZip64EndRecord();
      Set32(record, 16, disk);
      Set32(record, 20, dirDisk);
      Set64(record, 24, onDisk);
      Set64(record, 32, total);
      Set64(record, 40, dirSize);
      Set64(record, 48, dirOffset);
    }
    if (EndRecord) *EndRecord = record;
    const int64_t count = static_cast<int64_t>(Get64(record.data() + 32));
    const int64_t cdSize = static_cast<int64_t>(Get64(record.data() + 40));
    const int64_t cdOffset = static_cast<int64_t>(Get64(record.data() + 48));
    // Forged zip64 values can be near 2^63: compared without adding them.
    if (cdOffset < 0 || cdSize < 0 || cdSize > size || cdOffset > size - cdSize) return restore(-1);
    if (CentralDirectory) {
      *CentralDirectory = std::make_unique<TMemoryStream>();
      Archive.SetPosition(cdOffset);
      const std::string cd = ReadUpTo(Archive, cdSize);
      (*CentralDirectory)->Write(cd.data(), static_cast<int32_t>(cd.size()));
    }
    if (count == 0) {
      FirstOffset = size;
    } else {
      Archive.SetPosition(cdOffset);
      const std::string first = ReadUpTo(Archive, kFileHeaderSize);
      if (first.size() < kFileHeaderSize || Get32(first.data()) != kZipCentralSignature) return restore(-1);
      FirstOffset = Get32(first.data() + 42);
    }
    return restore(result);
  } catch (const std::exception&) {
    return restore(-1);
  }
}

namespace {

// Loads the central directory for reading entries through it.
void LoadDirectory(TStream& Archive, TZipDirectory& dir) {
  int64_t first = 0;
  std::string record;
  std::unique_ptr<TMemoryStream> cd;
  // On failure Loaded is not set, and ReadEntryHeader goes on by scanning local headers, which can
  // still recover entries from an archive whose end is missing.
  if (FindCentralDirectory(Archive, first, &record, &cd, nullptr) < 0 || !cd) return;
  dir.Records.assign(reinterpret_cast<const char*>(cd->Memory()), static_cast<size_t>(cd->Size()));
  dir.Count = static_cast<int64_t>(Get64(record.data() + 32));
  dir.Next = 0;
  dir.Read = 0;
  dir.Loaded = true;
}

}  // namespace

// Leaves the stream where reading or appending should go on: behind the header of a container, at
// 0 for a ZIP that starts with a known signature, or at the first entry if other data precedes it.
// False means that the stream is shorter than 4 bytes, has a broken container header or cannot be
// read.
bool DetectArchiveFormat(TArchiveHeader& Header, TStream& Archive, const std::string& ArchiveName, bool ForReading,
                         std::string* Comment, TZipDirectory* Directory) {
  (void)ArchiveName;
  Header = TArchiveHeader();
  Header.IsContainer = 1;
  try {
    Archive.SetPosition(0);
    const std::string magic = ReadUpTo(Archive, 4);
    if (magic.size() < 4) return false;
    if (magic == kContainerMagic) {
      const std::string len = ReadUpTo(Archive, 4);
      if (len.size() < 4) return false;
      const uint32_t n = Get32(len.data());
      if (n > kArchiveHeaderSize) return false;
      std::string rec = ReadUpTo(Archive, n);
      if (rec.size() < n) return false;
      // The header states its own length. A shorter one is filled up with zero bytes, so fields it
      // lacks decode as 0, while one longer than this code knows is refused.
      rec.resize(kArchiveHeaderSize, '\0');
      Header = DecodeArchiveHeader(rec.data());
      return true;
    }
    int64_t first = 0;
    const uint32_t sig = Get32(magic.data());
    if (sig == kZipLocalSignature || sig == kZipEndSignature) {
      Header.IsContainer = 0;
      Archive.SetPosition(0);
      if (Comment) FindCentralDirectory(Archive, first, nullptr, nullptr, Comment);
      if (Directory && ForReading) LoadDirectory(Archive, *Directory);
      Archive.SetPosition(0);
      return true;
    }
    if (FindCentralDirectory(Archive, first, nullptr, nullptr, Comment) >= 0) {
      Header.IsContainer = 0;
      if (Directory && ForReading) LoadDirectory(Archive, *Directory);
      Archive.SetPosition(first);
      return true;
    }
    // Nothing was recognised. For reading, the data is taken as a container of version 0, which
    // has no header, so entries start at 0. For writing, the stream is treated as the front part
    // of a new ZIP that begins at its end.
    if (ForReading) {
      Header.Version = 0;
      Archive.SetPosition(0);
    } else {
      Header.IsContainer = 0;
      Archive.Seek(0, soEnd);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool WriteContainerHeader(const TArchiveHeader& Header, TStream& Archive) {
  std::string s = kContainerMagic;
  Put32(s, static_cast<uint32_t>(kArchiveHeaderSize));
  s += EncodeArchiveHeader(Header);
  WriteAll(Archive, s);
  return true;
}

// The stream must stand where the entry begins, since that position goes into the central record.
// Bit 3 is not set, so the CRC and both sizes in the local header have to be final values.
void WriteLocalHeader(TStream& Archive, const std::string& Name, const TArchiveEntry& Entry, uint32_t CompressedSize,
                      TMemoryStream* CentralDirectory) {
  const int64_t offset = Archive.Position();
  const bool big = offset >= 0xFFFFFFFFll;
  std::string name = Name.substr(0, 0xFFFF);
  std::replace(name.begin(), name.end(), '\\', '/');
  TCommonFileHeader h;
  h.VersionNeededToExtract = big ? 45 : 20;
  // Bit 11 (0x0800) declares the name to be UTF-8, and bit 0 marks encrypted data. The name is
  // passed on as it is, so callers have to supply it in that encoding.
  h.GeneralPurposeBitFlag = static_cast<uint16_t>(0x0800 | (Entry.Encrypted ? 1 : 0));
  h.CompressionMethod = 8;
  h.LastModFileTimeDate = static_cast<uint32_t>(Entry.FileDate);
  h.Crc32 = Entry.Crc32;
  h.CompressedSize = CompressedSize;
  h.UncompressedSize = static_cast<uint32_t>(Entry.Size);
  h.FilenameLength = static_cast<uint16_t>(name.size());
  h.ExtraFieldLength = 0;
  std::string local;
  Put32(local, kZipLocalSignature);
  local += EncodeCommonFileHeader(h) + name;
  WriteAll(Archive, local);
  if (!CentralDirectory) return;
  std::string extra;
  // An offset that does not fit 32 bits moves to a zip64 field of 12 bytes: tag, length 8 and the
  // 64-bit value. The extra length is changed only now because the local header, already written,
  // has no such field. The 32-bit offset below must then be 0xFFFFFFFF, or readers will ignore the
  // field.
  if (big) {
    Put16(extra, 1);
    Put16(extra, 8);
    Put64(extra, static_cast<uint64_t>(offset));
    h.ExtraFieldLength = 12;
  }
  std::string rec;
  Put32(rec, kZipCentralSignature);
  Put16(rec, 45);
  rec += EncodeCommonFileHeader(h);
  Put16(rec, 0);
  Put16(rec, 0);
  Put16(rec, 0);
  Put32(rec, 0);
  Put32(rec, big ? 0xFFFFFFFFu : static_cast<uint32_t>(offset));
  rec += name + extra;
  CentralDirectory->Seek(0, soEnd);
  CentralDirectory->WriteBuffer(rec.data(), static_cast<int32_t>(rec.size()));
}

// Must be called with the stream behind the last entry. NewEntries is added to the counts in
// EndRecord: 3 old entries and 2 new ones give 5, so CentralDirectory has to hold the records of
// both. EndRecord is updated in place, and a second call with it would add the new entries again.
void WriteCentralDirectory(TStream& Archive, const std::string& Comment, std::string& EndRecord, bool Appending,
                           uint32_t NewEntries, TMemoryStream* CentralDirectory) {
  (void)Appending;
  if (EndRecord.size() < kZip64EndRecordSize) EndRecord = NewZip64EndRecord();
  const int64_t start = Archive.Position();
  if (CentralDirectory && CentralDirectory->Size() > 0)
    Archive.WriteBuffer(CentralDirectory->Memory(), static_cast<int32_t>(CentralDirectory->Size()));
  const int64_t end = Archive.Position();
  const uint64_t count = Get64(EndRecord.data() + 32) + NewEntries;
  Set64(EndRecord, 24, Get64(EndRecord.data() + 24) + NewEntries);
  Set64(EndRecord, 32, count);
  Set64(EndRecord, 40, static_cast<uint64_t>(end - start));
  Set64(EndRecord, 48, static_cast<uint64_t>(start));
  Set64(EndRecord, 4, 44);
  // The limits are tested with >= because the highest value itself is the zip64 mark: exactly
  // 65535 entries would otherwise send FindCentralDirectory looking for a record that is not
  // there.
  const bool zip64 = start >= 0xFFFFFFFFll || count >= 0xFFFF || Get64(EndRecord.data() + 24) >= 0xFFFF ||
                     static_cast<uint64_t>(end - start) >= 0xFFFFFFFFull;
  std::string tail;
  if (zip64) {
    Set16(EndRecord, 14, 45);
    // The zip64 record comes first in the tail and so lands at the position end, which is what the
    // locator after it states. Putting anything in front of it would make the locator wrong.
    tail += EndRecord;
    Put32(tail, kZip64LocatorSignature);
    Put32(tail, Get32(EndRecord.data() + 20));
    Put64(tail, static_cast<uint64_t>(end));
    Put32(tail, 1);
  }
  // Values too large for the old fields are cut to all ones, not to their low bits. With 70000
  // entries the count fields read 0xFFFF, and readers turn to the zip64 record.
  auto cap16 = [](uint64_t v) { return static_cast<uint16_t>(std::min<uint64_t>(v, 0xFFFF)); };
  auto cap32 = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
  const std::string comment = Comment.substr(0, 0xFFFF);
  Put32(tail, kZipEndSignature);
  Put16(tail, cap16(Get32(EndRecord.data() + 16)));
  Put16(tail, cap16(Get32(EndRecord.data() + 20)));
  Put16(tail, cap16(Get64(EndRecord.data() + 24)));
  Put16(tail, cap16(count));
  Put32(tail, cap32(static_cast<uint64_t>(end - start)));
  Put32(tail, cap32(static_cast<uint64_t>(start)));
  Put16(tail, static_cast<uint16_t>(comment.size()));
  tail += comment;
  WriteAll(Archive, tail);
}

// Accepts relative names that stay below the target directory. Both kinds of slash count as
// separators, so the result is the same before and after the readers turn '/' into '\\'. A colon
// in second place is refused because it names a drive, even without a slash after it, as in C:x.
// Bytes from 0x80 up pass, which lets UTF-8 names through.
bool IsSafeEntryName(const std::string& Name) {
  if (Name.empty()) return false;
  std::string n = Name;
  std::replace(n.begin(), n.end(), '\\', '/');
  if (n[0] == '/') return false;
  if (n.size() >= 2 && n[1] == ':') return false;
  for (unsigned char c : n)
    if (c < 0x20 || c == 0x7F) return false;
  size_t start = 0;
  while (start <= n.size()) {
    size_t end = n.find('/', start);
    if (end == std::string::npos) end = n.size();
    // Only a whole path component of two dots is refused: a/../b fails, while a..b and names of
    // three dots pass. A trailing slash leaves an empty last component, which is accepted.
    if (n.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace gs
