/*
 * Compresses and inflates memory blocks through zlib, in one call or piece by piece. The one-shot
 * inflaters share InflateAll, which grows a block up to a size limit and reports a status; its
 * callers turn that status into a false return, an empty string, a log entry or an exception. Gzip
 * input has its header parsed by hand before its body goes the same way as raw deflate data. The
 * stream classes keep one zlib stream and one output buffer per object, driven through RunStream,
 * until Flush closes the stream and later calls do nothing.
 */
#include "Components/Lib/Zlibex.h"

#include <algorithm>
#include <cstdlib>

#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/UtilsUnit.h"

namespace gs {

namespace {

// TZCompressionLevel values index this table directly, so its order must match the enum: no
// compression, fastest, zlib's default and best, then levels 1 to 9.
constexpr int kZlibLevels[] = {0, 1, Z_DEFAULT_COMPRESSION, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// Window bits that ask for the zlib format with its 2-byte header.
constexpr int kZlibFormat = MAX_WBITS;

// Code carried by the limit error; the text says what happened.
constexpr int kLimitCode = Z_MEM_ERROR;

Bytef* InPtr(const void* p) { return static_cast<Bytef*>(const_cast<void*>(p)); }

int32_t EffectiveLimit(int32_t limit) { return limit > 0 ? limit : kDefaultDecompressionLimit; }

enum class TInflateStatus { Ok, ZError, Limit, NoMemory };

// A malloc'ed block as the one-shot functions hand it out.
struct TBlock {
  uint8_t* Data = nullptr;
  size_t Size = 0;

  TBlock() = default;
  TBlock(const TBlock&) = delete;
  TBlock& operator=(const TBlock&) = delete;
  ~TBlock() { std::free(Data); }

  bool Resize(size_t size) {
    // One byte is requested for size 0, since realloc may then free the block and return null. On
    // failure Data and Size still describe the old block.
    void* p = std::realloc(Data, size == 0 ? 1 : size);
    if (!p) return false;
    Data = static_cast<uint8_t*>(p);
    Size = size;
    return true;
  }
  void* Release() {
    void* p = Data;
    Data = nullptr;
    Size = 0;
    return p;
  }
  std::string ToString(size_t used) const { return std::string(reinterpret_cast<const char*>(Data), used); }
};

// Inflates the whole input into block. The block grows geometrically from
// the estimate (or one input-sized step) and never past limit; block holds
// what was decoded when the call returns, whatever the status.
TInflateStatus InflateAll(const void* inBuf, int32_t inSize, int windowBits, int32_t estimate, int32_t limit,
                          TBlock& block, size_t& outSize, int& zcode) {
  outSize = 0;
  zcode = Z_OK;
  limit = EffectiveLimit(limit);
  // Rounds the input size up to a multiple of 256, so 300 becomes 512. With no estimate, 512 is
  // also the first capacity, and it doubles from there.
  const size_t step = (static_cast<size_t>(std::max(inSize, 0)) + 255) & ~size_t(255);
  size_t cap = estimate > 0 ? static_cast<size_t>(estimate) : std::max<size_t>(step, 256);
  cap = std::min(cap, static_cast<size_t>(limit));
  if (!block.Resize(cap)) return TInflateStatus::NoMemory;

  TZStreamRec zs{};
  zs.next_in = InPtr(inBuf);
  zs.avail_in = static_cast<uInt>(std::max(inSize, 0));
  zcode = windowBits == kZlibFormat ? inflateInit(&zs) : inflateInit2(&zs, windowBits);
  if (zcode < 0) return TInflateStatus::ZError;

  TInflateStatus status = TInflateStatus::Ok;
  for (;;) {
    zs.next_out = block.Data + zs.total_out;
    zs.avail_out = static_cast<uInt>(cap - zs.total_out);
    // The stream end is tested before the limit, so output that exactly fills the limit succeeds
    // if the end arrives in the same call. Truncated input ends as an error: once inflate can make
    // no progress it returns Z_BUF_ERROR, which is negative.
    zcode = inflate(&zs, Z_NO_FLUSH);
    if (zcode == Z_STREAM_END) break;
    // A stream that wants a preset dictionary can never end here.
    if (zcode < 0 || zcode == Z_NEED_DICT) {
      status = TInflateStatus::ZError;
      break;
    }
    if (zs.avail_out == 0) {
      if (cap >= static_cast<size_t>(limit)) {
        status = TInflateStatus::Limit;
        break;
      }
      cap = std::min(cap + std::max(step, cap), static_cast<size_t>(limit));
      if (!block.Resize(cap)) {
        status = TInflateStatus::NoMemory;
        break;
      }
    }
  }
  outSize = zs.total_out;
  inflateEnd(&zs);
  return status;
}

void LogLimit(int32_t limit) {
  LogError(std::string("ZDecompress: ") + kZDecompressionLimitText + " (" + std::to_string(EffectiveLimit(limit)) +
           " bytes)");
}

// Hands out the decoded part of block through the one-shot interface.
void HandOut(TBlock& block, size_t used, void*& outBuf, int32_t& outSize) {
  // An empty result, or a shrink that fails, is handed out as null with size 0, and block frees
  // its own memory. Otherwise the caller owns outBuf and must release it with std::free.
  if (used == 0 || !block.Resize(used)) used = 0;
  outSize = static_cast<int32_t>(used);
  outBuf = used == 0 ? nullptr : block.Release();
}

void Inflate2OrRaise(const void* inBuf, int32_t inSize, int windowBits, int32_t estimate, int32_t limit,
                     TBlock& block, size_t& used) {
  int zcode = Z_OK;
  switch (InflateAll(inBuf, inSize, windowBits, estimate, limit, block, used, zcode)) {
    case TInflateStatus::Ok:
      return;
    case TInflateStatus::ZError:
      throw EZDecompressionError(zcode);
    case TInflateStatus::Limit:
      throw EZDecompressionError(kLimitCode, kZDecompressionLimitText);
    case TInflateStatus::NoMemory:
      throw EZDecompressionError(Z_MEM_ERROR);
  }
}

// Grows a stream buffer: by 1,024 bytes (or the limit, when smaller) while it
// is small, geometrically later, and never past limit. False when it may not grow.
bool GrowStreamBuffer(uint8_t*& data, int32_t& capacity, int32_t limit) {
  // limit must be positive, since base is a divisor below. With a large limit the capacity goes 0,
  // 1,024, 2,048, 3,072, 4,096 and then 6,144, because half of 4,096 is two units of base. Growth
  // stays in whole units, so a limit of 2,500 stops at 2,048.
  const int64_t base = std::min<int64_t>(1024, limit);
  if (capacity > limit - base) return false;
  int64_t stepBy = std::max<int64_t>(base, capacity / 2 / base * base);
  stepBy = std::min<int64_t>(stepBy, (int64_t(limit) - capacity) / base * base);
  void* p = std::realloc(data, static_cast<size_t>(capacity + stepBy));
  if (!p) return false;
  data = static_cast<uint8_t*>(p);
  capacity = static_cast<int32_t>(capacity + stepBy);
  return true;
}

// Result of RunStream when the buffer is full and may not grow.
constexpr int kNoRoom = -1000;

// Calls deflate or inflate into the free part of a stream buffer until the
// call leaves free space (or ends); the buffer grows whenever it is full.
int RunStream(TZStreamRec& zs, int (*step)(z_streamp, int), int flushMode, uint8_t*& data, int32_t& capacity,
              int32_t& size, int32_t limit) {
  for (;;) {
    if (size >= capacity && !GrowStreamBuffer(data, capacity, limit)) return kNoRoom;
    zs.next_out = data + size;
    zs.avail_out = static_cast<uInt>(capacity - size);
    const int code = step(&zs, flushMode);
    size = capacity - static_cast<int32_t>(zs.avail_out);
    // A full buffer may mean that output is still waiting inside zlib, so the step is repeated
    // after growing. If nothing was waiting, the extra call can return Z_BUF_ERROR with space
    // left, which is why the callers accept that code as success.
    if (!((code == Z_OK || code == Z_BUF_ERROR) && zs.avail_out == 0)) return code;
  }
}

uint32_t Load32LE(const std::string& s, size_t pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + pos;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

[[noreturn]] void GzipDataError() { throw EZDecompressionError(Z_DATA_ERROR); }

// Reads a zero-terminated header field starting at pos; pos ends after the zero
// (or one past end when there is none, which leaves no body).
std::string ReadGzipField(const std::string& s, size_t& pos, size_t end) {
  const size_t start = pos;
  while (pos < end && s[pos] != '\0') ++pos;
  std::string field = s.substr(start, pos - start);
  ++pos;
  return field;
}

}  // namespace

const char* ZErrorText(int code) {
  switch (code) {
    case Z_NEED_DICT: return "need dictionary";
    case Z_STREAM_END: return "stream end";
    case Z_OK: return "ok";
    case Z_ERRNO: return "file error";
    case Z_STREAM_ERROR: return "stream error";
    case Z_DATA_ERROR: return "data error";
    case Z_MEM_ERROR: return "insufficient memory";
    case Z_BUF_ERROR: return "buffer error";
    case Z_VERSION_ERROR: return "incompatible version";
    default: return "";
  }
}

EZLibError::EZLibError(int code) : Exception(ZErrorText(code)), FCode(code) {}

bool ZCompressBuf(const void* InBuf, int32_t InSize, void*& OutBuf, int32_t& OutSize, TZCompressionLevel Level) {
  OutBuf = nullptr;
  OutSize = 0;
  if (InSize < 0) return false;
  TBlock block;
  const size_t in = static_cast<size_t>(InSize);
  // The first size allows a tenth more than the input plus 12 bytes, rounded up to 256: 1,000
  // bytes of input get 1,280.
  if (!block.Resize((in + in / 10 + 12 + 255) & ~size_t(255))) return false;
  TZStreamRec zs{};
  zs.next_in = InPtr(InBuf);
  zs.avail_in = static_cast<uInt>(in);
  if (deflateInit(&zs, kZlibLevels[Level]) < 0) return false;
  zs.next_out = block.Data;
  zs.avail_out = static_cast<uInt>(block.Size);
  int code = deflate(&zs, Z_FINISH);
  // Deflate may need more room than estimated, so it gets 256 bytes at a time until the stream
  // ends. If Resize fails, code keeps its old value and the function returns false after
  // deflateEnd has released the stream.
  while (code == Z_OK || code == Z_BUF_ERROR) {
    const size_t used = zs.total_out;
    if (!block.Resize(block.Size + 256)) break;
    zs.next_out = block.Data + used;
    zs.avail_out = 256;
    code = deflate(&zs, Z_FINISH);
  }
  const int endCode = deflateEnd(&zs);
  if (code != Z_STREAM_END || endCode < 0) return false;
  HandOut(block, zs.total_out, OutBuf, OutSize);
  return true;
}

bool ZDecompressBuf(const void* InBuf, int32_t InSize, void*& OutBuf, int32_t& OutSize, int32_t OutEstimate,
                    int32_t OutLimit) {
  OutBuf = nullptr;
  OutSize = 0;
  TBlock block;
  size_t used = 0;
  int zcode = Z_OK;
  const TInflateStatus status = InflateAll(InBuf, InSize, kZlibFormat, OutEstimate, OutLimit, block, used, zcode);
  if (status == TInflateStatus::NoMemory) return false;
  if (status == TInflateStatus::Limit) LogLimit(OutLimit);
  // After damaged data or a reached limit, the part decoded so far is handed out along with a
  // false result, so the caller has to free OutBuf then too.
  HandOut(block, used, OutBuf, OutSize);
  return status == TInflateStatus::Ok;
}

void ZDecompressBuf2(const void* InBuf, int32_t InSize, void*& OutBuf, int32_t& OutSize, int WindowBits,
                     int32_t OutEstimate, int32_t OutLimit) {
  OutBuf = nullptr;
  OutSize = 0;
  TBlock block;
  size_t used = 0;
  Inflate2OrRaise(InBuf, InSize, WindowBits, OutEstimate, OutLimit, block, used);
  HandOut(block, used, OutBuf, OutSize);
}

std::string ZCompressString(const std::string& S, TZCompressionLevel Level) {
  void* out = nullptr;
  int32_t outSize = 0;
  if (!ZCompressBuf(S.data(), static_cast<int32_t>(S.size()), out, outSize, Level)) return std::string();
  std::string result(static_cast<const char*>(out), static_cast<size_t>(outSize));
  std::free(out);
  return result;
}

std::string ZDecompressString(const std::string& S, bool Strict, int32_t OutLimit) {
  TBlock block;
  size_t used = 0;
  int zcode = Z_OK;
  switch (InflateAll(S.data(), static_cast<int32_t>(S.size()), kZlibFormat, 0, OutLimit, block, used, zcode)) {
    case TInflateStatus::Ok:
      return block.ToString(used);
    case TInflateStatus::ZError:
      // Without Strict, damaged or cut-off input gives the part decoded before the error. Reaching
      // the limit gives an empty string in both modes, and the log entry is what tells it from
      // empty content.
      return Strict ? std::string() : block.ToString(used);
    case TInflateStatus::Limit:
      LogLimit(OutLimit);
      return std::string();
    case TInflateStatus::NoMemory:
      break;
  }
  return std::string();
}

std::string ZDecompressStr2(const std::string& S, int WindowBits, int32_t OutLimit) {
  TBlock block;
  size_t used = 0;
  Inflate2OrRaise(S.data(), static_cast<int32_t>(S.size()), WindowBits, 0, OutLimit, block, used);
  return block.ToString(used);
}

std::string GunzipStrEx(const std::string& S, std::string& Name, std::string& Comment, TDateTime& Time,
                        int32_t OutLimit) {
  enum : uint8_t { kFlagHeaderCRC = 2, kFlagExtra = 4, kFlagName = 8, kFlagComment = 16 };
  Name.clear();
  Comment.clear();
  Time = 0;
  const size_t n = S.size();
  if (n < 10) GzipDataError();
  const auto* b = reinterpret_cast<const uint8_t*>(S.data());
  if (b[0] != 31 || b[1] != 139 || b[2] != 8 || b[3] >= 32) GzipDataError();
  const uint8_t flags = b[3];
  Time = UnixTimeToDateTime(Load32LE(S, 4));
  if (n < 18) GzipDataError();  // no room for a body and the 8-byte trailer
  const size_t end = n - 8;     // the body runs up to (not including) the trailer
  size_t pos = 10;
  // The extra field is a two-byte length, low byte first, and then its data: bytes 5 and 1 mean
  // 261, so pos becomes 273. If there is no room for the length, pos is set to end and rejected
  // below.
  if (flags & kFlagExtra) pos = end >= 12 ? 12 + (size_t(b[10]) | size_t(b[11]) << 8) : end;
  if ((flags & kFlagName) && pos < end) Name = ReadGzipField(S, pos, end);
  if ((flags & kFlagComment) && pos < end) Comment = ReadGzipField(S, pos, end);
  if (flags & kFlagHeaderCRC) pos += 2;
  // Overruns above need no tests of their own: an oversized extra field or an unterminated name
  // leaves pos at or past end, and this stops it before substr.
  if (pos >= end) GzipDataError();
  // Negative window bits select raw deflate, as the gzip header has already been read here. Raw
  // data carries no checksum, so CRC and length are compared with the trailer below.
  const std::string result = ZDecompressStr2(S.substr(pos, end - pos), -MAX_WBITS, OutLimit);
  if (StringCRC32(result) != Load32LE(S, end) || static_cast<uint32_t>(result.size()) != Load32LE(S, end + 4))
    GzipDataError();
  return result;
}

std::string GunzipStr(const std::string& S, int32_t OutLimit) {
  std::string name, comment;
  TDateTime time = 0;
  return GunzipStrEx(S, name, comment, time, OutLimit);
}

// ---- stream classes ---------------------------------------------------------

TZStreamCompressorBase::TZStreamCompressorBase(bool ACalculateCRC) : FCalculateCRC(ACalculateCRC) {}

uint32_t TZStreamCompressorBase::CRC() const {
  if (!FCalculateCRC) throw Exception("CRC is not calculated!");
  // The register itself stays uninverted, so updates can go on after this call; the final
  // inversion is applied to the returned value.
  return ~FCRC;
}

TZStreamCompressor::TZStreamCompressor(TZCompressionLevel level) : TZStreamCompressorBase(false) {
  // A stream that could not be set up counts as finished: every call fails.
  flushed_ = deflateInit(&zlib_stream_, kZlibLevels[level]) < 0;
}

TZStreamCompressor::~TZStreamCompressor() {
  Flush();
  std::free(CompressedData);
}

bool TZStreamCompressor::Compress(const void* in_buffer, int32_t in_size, bool flush) {
  if (flushed_ || in_size < 0) return false;
  if (FCalculateCRC) FCRC = CRC32Update(FCRC, in_buffer, static_cast<size_t>(in_size));
  zlib_stream_.next_in = InPtr(in_buffer);
  zlib_stream_.avail_in = static_cast<uInt>(in_size);
  if (!flush && in_size == 0) return false;
  const int code = RunStream(zlib_stream_, deflate, flush ? Z_FINISH : Z_NO_FLUSH, CompressedData,
                             CompressedBufferSize, CompressedDataSize, INT32_MAX);
  return code == Z_OK || code == Z_BUF_ERROR || code == Z_STREAM_END;
}

void TZStreamCompressor::SyncFlush() {
  if (flushed_) return;
  // No new input is given: the sync flush pushes out what deflate holds back, so that all data so
  // far can be decoded, and the stream stays open.
  zlib_stream_.avail_in = 0;
  RunStream(zlib_stream_, deflate, Z_SYNC_FLUSH, CompressedData, CompressedBufferSize, CompressedDataSize,
            INT32_MAX);
}

void TZStreamCompressor::Flush() {
  if (flushed_) return;
  // This has to run before flushed_ is set, as Compress refuses work afterwards. flushed_ also
  // keeps the destructor from ending the stream a second time.
  Compress(nullptr, 0, true);
  deflateEnd(&zlib_stream_);
  flushed_ = true;
}

TZStreamDecompressor::TZStreamDecompressor(bool ACalculateCRC, int32_t DecompressionSizeLimit)
    : TZStreamCompressorBase(ACalculateCRC), FDecompressionSizeLimit(EffectiveLimit(DecompressionSizeLimit)) {
  flushed_ = inflateInit(&zlib_stream_) < 0;
}

TZStreamDecompressor::~TZStreamDecompressor() {
  Flush();
  std::free(DecompressedData);
}

bool TZStreamDecompressor::Decompress(const void* in_buffer, int32_t in_size, bool flush) {
  if (flushed_ || in_size < 0) return false;
  zlib_stream_.next_in = InPtr(in_buffer);
  zlib_stream_.avail_in = static_cast<uInt>(in_size);
  if (!flush && in_size == 0) return false;
  const int code = RunStream(zlib_stream_, inflate, flush ? Z_FINISH : Z_NO_FLUSH, DecompressedData,
                             DecompressedBufferSize, DecompressedDataSize, FDecompressionSizeLimit);
  // FLimitReached helps the caller tell a full buffer from damaged data, as both return false. The
  // limit applies to the buffer, so emptying it between calls makes room again.
  if (code == kNoRoom) FLimitReached = true;
  if (code != Z_OK && code != Z_BUF_ERROR && code != Z_STREAM_END) return false;
  // The register runs over the whole buffer: callers clear it after each call.
  if (FCalculateCRC) FCRC = CRC32Update(FCRC, DecompressedData, static_cast<size_t>(DecompressedDataSize));
  return true;
}

bool TZStreamDecompressor::DecompressPrefix() {
  // The stream was set up for the zlib format, so raw deflate data needs this two-byte header fed
  // first, before any other Decompress call.
  static const uint8_t kZlibHeader[2] = {0x78, 0x9C};
  return Decompress(kZlibHeader, 2, false);
}

bool TZStreamDecompressor::SyncFlush() {
  if (flushed_) return false;
  zlib_stream_.avail_in = 0;
  const int code = RunStream(zlib_stream_, inflate, Z_SYNC_FLUSH, DecompressedData, DecompressedBufferSize,
                             DecompressedDataSize, FDecompressionSizeLimit);
  if (code == kNoRoom) FLimitReached = true;
  // Unlike Decompress, this returns false at the end of the stream, and it leaves the CRC register
  // alone.
  return code == Z_OK || code == Z_BUF_ERROR;
}

void TZStreamDecompressor::Flush() {
  if (flushed_) return;
  Decompress(nullptr, 0, true);
  inflateEnd(&zlib_stream_);
  flushed_ = true;
}

}  // namespace gs
