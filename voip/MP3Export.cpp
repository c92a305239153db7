#include "voip/MP3Export.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/UtilsUnit.h"
#include "platform/FileVars.h"
#include "platform/MP3EncoderStream.h"
#include "sync/CiscoAudioCalls.h"
#include "voip/G711Codec.h"

namespace gs {

namespace {

constexpr const char* kFormatMismatch =
    "MP3 export: %s holds %d channel(s) at %d Hz; encoded as %d Hz, channel mode %d";
constexpr const char* kConversionException = "MP3 export of a WAV file failed:";
constexpr int64_t kMP3IOBlock = 64 * 1024;

// The WAV layout the conversion reads.
struct TWavLayout {
  uint16_t FormatTag = 0;
  uint16_t Channels = 0;
  uint32_t SampleRate = 0;
  uint16_t BitsPerSample = 0;
  int64_t DataOffset = 0;
  int64_t DataLength = 0;
};

uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t LE32(const uint8_t* p) { return static_cast<uint32_t>(LE16(p)) | static_cast<uint32_t>(LE16(p + 2)) << 16; }

// Walks the RIFF chunks to the "data" chunk, taking the format from the
// "fmt " chunk before it. False when the file is not RIFF or lacks either;
// a file shorter than the RIFF header raises the read error.
bool ReadWavLayout(TFileRec& wav, TWavLayout& layout) {
  const int64_t size = FileSize64(wav);
  InOutCheck();
  uint8_t riff[12];
  BlockReadCheck(wav, riff, sizeof riff);
  if (std::memcmp(riff, "RIFF", 4) != 0) return false;
  bool haveFormat = false;
  for (int64_t pos = sizeof riff; pos + 8 <= size;) {
    uint8_t chunk[8];
    Seek64(wav, pos);
    InOutCheck();
    BlockReadCheck(wav, chunk, sizeof chunk);
    const uint32_t length = LE32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      uint8_t format[16];
      if (length < sizeof format || pos + 8 + static_cast<int64_t>(sizeof format) > size) return false;
      BlockReadCheck(wav, format, sizeof format);
      layout.FormatTag = LE16(format);
      layout.Channels = LE16(format + 2);
      layout.SampleRate = LE32(format + 4);
      layout.BitsPerSample = LE16(format + 14);
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) return false;
      layout.DataOffset = pos + 8;
      // A length past the end (a writer that never came back to fill it in)
      // means the rest of the file.
      layout.DataLength = std::min<int64_t>(length, size - layout.DataOffset);
      return true;
    }
    // Chunks are padded to an even length.
    pos += 8 + static_cast<int64_t>(length) + (length & 1);
  }
  return false;
}

// Closes a file variable on every way out.
class TFileGuard {
public:
  explicit TFileGuard(TFileRec& f) : FFile(f) {}
  ~TFileGuard() {
    if (FFile.Mode != fmClosed) CloseFileVar(FFile);
    IOResult();
  }
  TFileGuard(const TFileGuard&) = delete;
  TFileGuard& operator=(const TFileGuard&) = delete;

private:
  TFileRec& FFile;
};

// Closes the encoder stream exactly once on every way out.
class TStreamGuard {
public:
  TStreamGuard(const TMP3Encoder& encoder, TMP3EncoderStream* stream) : FEncoder(encoder), FStream(stream) {}
  ~TStreamGuard() { FEncoder.CloseStream(FStream); }
  TStreamGuard(const TStreamGuard&) = delete;
  TStreamGuard& operator=(const TStreamGuard&) = delete;

private:
  const TMP3Encoder& FEncoder;
  TMP3EncoderStream* FStream;
};

class TPhoneSystemAudio final : public IPhoneSystemAudio {
public:
  std::string MP3LibraryFolder() override { return MP3Export::MP3LibraryFolder(); }
  void SetMP3LibraryFolder(const std::string& Folder) override { MP3Export::SetMP3LibraryFolder(Folder); }
  bool ConvertWavToMp3(const std::string& SourceWav, const std::string& DestMp3, int32_t SampleRate, int32_t Mode,
                       int32_t Bitrate) override {
    // The voicemail only asks for a result; a read or write error is logged
    // here and counts as a failed conversion.
    try {
      return WavToMP3(SourceWav, DestMp3, SampleRate, Mode, Bitrate);
    } catch (const std::exception& e) {
      LogErrorException(kConversionException, e);
      return false;
    }
  }
};

struct TMP3ExportState {
  std::mutex Lock;
  std::unique_ptr<TMP3Encoder> Encoder;  // set by the first load that succeeds
  std::string Folder;
  std::string LibraryName = kMP3EncoderLibraryName;
  TPhoneSystemAudio Audio;
};

constinit std::atomic<TMP3ExportState*> gState{nullptr};

// The loaded encoder, loading it when needed; null when it does not load.
const TMP3Encoder* Encoder() {
  TMP3ExportState* state = gState.load();
  if (!state) return nullptr;
  std::lock_guard guard(state->Lock);
  if (state->Encoder) return state->Encoder.get();
  std::vector<std::string> names;
  if (!state->Folder.empty()) names.push_back(state->Folder + state->LibraryName);
  names.push_back(state->LibraryName);
  auto encoder = std::make_unique<TMP3Encoder>();
  if (!encoder->Load(names)) {
    LogError(kCannotLoadLibrary + state->LibraryName);
    return nullptr;
  }
  state->Encoder = std::move(encoder);
  return state->Encoder.get();
}

}  // namespace

namespace MP3Export {

std::string MP3LibraryFolder() {
  TMP3ExportState* state = gState.load();
  if (!state) return std::string();
  std::lock_guard guard(state->Lock);
  return state->Folder;
}

void SetMP3LibraryFolder(const std::string& Folder) {
  TMP3ExportState* state = gState.load();
  // A relative folder would load the encoder from wherever the process
  // happens to run.
  if (!state || (!Folder.empty() && Folder[0] != '/')) return;
  std::lock_guard guard(state->Lock);
  state->Folder = Folder.empty() || Folder.back() == '/' ? Folder : Folder + "/";
}

std::string SetEncoderLibraryName(const std::string& Name) {
  TMP3ExportState* state = gState.load();
  if (!state) return std::string();
  std::lock_guard guard(state->Lock);
  return std::exchange(state->LibraryName, Name);
}

}  // namespace MP3Export

bool LoadLameEncoder() { return Encoder() != nullptr; }

bool WavToMP3(const std::string& WavFile, const std::string& MP3File, int32_t SampleRate, int32_t Mode,
              int32_t Bitrate) {
  const TMP3Encoder* encoder = Encoder();
  if (!encoder) return false;

  TFileRec wav;
  AssignFileUtf8(wav, WavFile, false);
  ResetFileUtf8(wav, 0, 1, false);
  if (IOResult() != 0) return false;
  TFileGuard wavGuard(wav);
  TFileRec mp3;
  AssignFileUtf8(mp3, MP3File, false);
  RewriteFileUtf8(mp3, 1, false);
  if (IOResult() != 0) return false;
  TFileGuard mp3Guard(mp3);

  TWavLayout layout;
  if (!ReadWavLayout(wav, layout)) return false;
  const uint32_t bytesPerSample = layout.BitsPerSample / 8u;
  // Under 8 bits a chunk would hold no byte and the loop never end.
  if (bytesPerSample == 0) return false;
  const int32_t channels = Mode == kMP3ModeMono ? 1 : 2;
  if (layout.Channels != channels || layout.SampleRate != static_cast<uint32_t>(SampleRate))
    LogError(FormatAnsi(kFormatMismatch, {WavFile, static_cast<int32_t>(layout.Channels),
                                          static_cast<int64_t>(layout.SampleRate), SampleRate, Mode}));
  std::unique_ptr<TG711Codec> decoder;
  if (layout.FormatTag == kWavFormatMuLaw) decoder = std::make_unique<TG711Codec>();
  Seek64(wav, layout.DataOffset);
  InOutCheck();

  TMP3StreamConfig config;
  config.ConfigKind = kMP3ConfigKind;
  config.StructVersion = kMP3ConfigVersion;
  config.StructSize = kMP3ConfigSize;
  config.SampleRate = static_cast<uint32_t>(SampleRate);
  config.OutSampleRate = static_cast<uint32_t>(SampleRate);
  config.Mode = Mode;
  config.Bitrate = static_cast<uint32_t>(Bitrate);
  config.MaxBitrate = static_cast<uint32_t>(Bitrate);
  config.MpegVersion = 1;
  config.Copyright = true;
  config.Original = true;
  uint32_t samples = 0, bufferSize = 0;
  TMP3EncoderStream* stream = nullptr;
  if (encoder->InitStream(config, samples, bufferSize, stream) != kMP3StreamOK) return false;
  TStreamGuard streamGuard(*encoder, stream);

  // The file is read, and the frames written, in blocks of about 64 KiB
  // rather than in one small transfer a chunk; the encoder still takes its
  // own chunk size. A chunk is a whole number of 16-bit samples, so each
  // starts aligned in the block.
  const int64_t chunkBytes = static_cast<int64_t>(samples) * bytesPerSample;
  const int64_t blockBytes = std::max<int64_t>(1, kMP3IOBlock / chunkBytes) * chunkBytes;
  std::vector<int16_t> block(static_cast<size_t>(blockBytes + 1) / 2);
  std::vector<int16_t> decoded(static_cast<size_t>(chunkBytes));
  std::vector<uint8_t> output(bufferSize);
  std::string pending;
  pending.reserve(static_cast<size_t>(kMP3IOBlock) + bufferSize);
  const auto flush = [&mp3, &pending] {
    BlockWriteCheck64(mp3, pending.data(), static_cast<int64_t>(pending.size()));
    pending.clear();
  };
  for (int64_t consumed = 0; consumed < layout.DataLength;) {
    const int64_t blockLength = std::min(blockBytes, layout.DataLength - consumed);
    BlockReadCheck64(wav, block.data(), blockLength);
    for (int64_t at = 0; at < blockLength; at += chunkBytes) {
      // The last chunk holds only the samples that are left.
      const int64_t chunk = std::min(chunkBytes, blockLength - at);
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(block.data()) + at;
      uint32_t written = 0;
      uint32_t result;
      if (decoder) {
        int64_t decodedBytes = 0;
        decoder->decode(bytes, chunk, decoded.data(), decodedBytes);
        result = encoder->EncodeChunk(stream, static_cast<uint32_t>(decodedBytes / 2), decoded.data(),
                                      output.data(), written);
      } else {
        result = encoder->EncodeChunk(stream, static_cast<uint32_t>(chunk / 2),
                                      reinterpret_cast<const int16_t*>(bytes), output.data(), written);
      }
      if (result != kMP3StreamOK) {
        flush();
        return false;
      }
      pending.append(reinterpret_cast<const char*>(output.data()), written);
      if (static_cast<int64_t>(pending.size()) >= kMP3IOBlock) flush();
    }
    consumed += blockLength;
  }
  uint32_t written = 0;
  const bool finished = encoder->DeinitStream(stream, output.data(), written) == kMP3StreamOK;
  if (finished) pending.append(reinterpret_cast<const char*>(output.data()), written);
  flush();
  return finished;
}

void InitializeMP3Export() {
  auto* state = new TMP3ExportState;
  delete gState.exchange(state);
  SetPhoneSystemAudio(&state->Audio);
}

void FinalizeMP3Export() {
  TMP3ExportState* state = gState.load();
  if (state) SetPhoneSystemAudio(nullptr);
  delete gState.exchange(nullptr);
}

}  // namespace gs
