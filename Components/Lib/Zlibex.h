// Compression wrappers over zlib: one-shot buffers and strings, one gzip
// member in a string, and incremental stream classes with growing buffers.
//
// Every decompressing path has an output limit, so hostile input cannot
// exhaust memory; going past it is reported with kZDecompressionLimitText.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

#include "platform/VclBase.h"

namespace gs {

enum TZCompressionLevel : uint8_t {
  zcNone, zcFastest, zcDefault, zcMax,
  zcLevel1, zcLevel2, zcLevel3, zcLevel4, zcLevel5, zcLevel6, zcLevel7, zcLevel8, zcLevel9
};

// zlib's own stream structure.
using TZStreamRec = z_stream;

// Output limit of the decompressing functions when the caller gives none.
constexpr int32_t kDefaultDecompressionLimit = 1 << 30;  // 1 GiB
inline constexpr const char* kZDecompressionLimitText = "decompressed data exceeds the size limit";

class EZLibError : public Exception {
public:
  explicit EZLibError(int code);
  EZLibError(int code, std::string message) : Exception(std::move(message)), FCode(code) {}
  int Code() const { return FCode; }

private:
  int FCode;
};

class EZCompressionError : public EZLibError {
public:
  using EZLibError::EZLibError;
};

class EZDecompressionError : public EZLibError {
public:
  using EZLibError::EZLibError;
};

// The text for a zlib return code ("stream end", "data error", ...).
const char* ZErrorText(int code);

// One-shot buffers. OutBuf is allocated with malloc; the caller frees it with free().
bool ZCompressBuf(const void* InBuf, int32_t InSize, void*& OutBuf, int32_t& OutSize,
                  TZCompressionLevel Level = zcDefault);
// False on a zlib error or when the output would pass OutLimit; OutBuf then
// holds what was decoded so far.
bool ZDecompressBuf(const void* InBuf, int32_t InSize, void*& OutBuf, int32_t& OutSize,
                    int32_t OutEstimate = 0, int32_t OutLimit = kDefaultDecompressionLimit);
// Raises EZDecompressionError for every zlib error and for the output limit.
void ZDecompressBuf2(const void* InBuf, int32_t InSize, void*& OutBuf, int32_t& OutSize,
                     int WindowBits, int32_t OutEstimate = 0,
                     int32_t OutLimit = kDefaultDecompressionLimit);

std::string ZCompressString(const std::string& S, TZCompressionLevel Level = zcDefault);
// After a zlib error: the partial output, or "" when Strict. Output past the
// limit is never handed back partially: the result is then "" (and logged).
std::string ZDecompressString(const std::string& S, bool Strict = false,
                              int32_t OutLimit = kDefaultDecompressionLimit);
std::string ZDecompressStr2(const std::string& S, int WindowBits,
                            int32_t OutLimit = kDefaultDecompressionLimit);

// The content of the one gzip member in S; raises EZDecompressionError
// "data error" on a malformed member.
std::string GunzipStrEx(const std::string& S, std::string& Name, std::string& Comment, TDateTime& Time,
                        int32_t OutLimit = kDefaultDecompressionLimit);
std::string GunzipStr(const std::string& S, int32_t OutLimit = kDefaultDecompressionLimit);

class TZStreamCompressorBase : public TObject {
public:
  explicit TZStreamCompressorBase(bool ACalculateCRC);
  TZStreamCompressorBase(const TZStreamCompressorBase&) = delete;
  TZStreamCompressorBase& operator=(const TZStreamCompressorBase&) = delete;

  bool CalculateCRC() const { return FCalculateCRC; }
  void SetCalculateCRC(bool value) { FCalculateCRC = value; }
  // The finished CRC-32 of the data so far; raises when it is not kept.
  uint32_t CRC() const;

protected:
  TZStreamRec zlib_stream_{};
  bool flushed_ = false;
  bool FCalculateCRC;
  uint32_t FCRC = 0xFFFFFFFFu;
};

class TZStreamCompressor : public TZStreamCompressorBase {
public:
  explicit TZStreamCompressor(TZCompressionLevel level = zcDefault);
  ~TZStreamCompressor() override;

  bool Compress(const void* in_buffer, int32_t in_size, bool flush);
  void SyncFlush();
  void Flush();
  void ClearBuffer() { CompressedDataSize = 0; }

  uint8_t* CompressedData = nullptr;
  int32_t CompressedBufferSize = 0;
  int32_t CompressedDataSize = 0;
};

class TZStreamDecompressor : public TZStreamCompressorBase {
public:
  // DecompressionSizeLimit bounds the output buffer's capacity; 0 stands for
  // kDefaultDecompressionLimit.
  explicit TZStreamDecompressor(bool ACalculateCRC = false, int32_t DecompressionSizeLimit = 0);
  ~TZStreamDecompressor() override;

  bool Decompress(const void* in_buffer, int32_t in_size, bool flush);
  // Feeds a zlib header so that raw deflate data (a ZIP entry) can follow.
  bool DecompressPrefix();
  bool SyncFlush();
  void Flush();
  void ClearBuffer() { DecompressedDataSize = 0; }
  // True once a call failed because the buffer was full at the limit.
  bool LimitReached() const { return FLimitReached; }

  int32_t FDecompressionSizeLimit;
  uint8_t* DecompressedData = nullptr;
  int32_t DecompressedBufferSize = 0;
  int32_t DecompressedDataSize = 0;

private:
  bool FLimitReached = false;
};

}  // namespace gs
