/*
 * Encodes 16-bit samples to MP3 with a LAME library loaded at run time. Load binds the functions,
 * InitStream configures an encoder and reports the chunk and buffer sizes, EncodeChunk is called
 * for each piece of sound, DeinitStream fetches what LAME still holds, and CloseStream frees the
 * stream. The stream carries the LAME handle, channel count and buffer size between these calls.
 */
#include "platform/MP3EncoderStream.h"

#include <lame/lame.h>

#include <limits>

namespace gs {

// The pointer types come from LAME's own header through decltype, so a changed signature is caught
// when compiling without linking to the library.
struct TMP3Encoder::TCalls {
  decltype(&lame_init) Init = nullptr;
  decltype(&lame_set_in_samplerate) SetInSampleRate = nullptr;
  decltype(&lame_set_out_samplerate) SetOutSampleRate = nullptr;
  decltype(&lame_set_num_channels) SetNumChannels = nullptr;
  decltype(&lame_set_mode) SetMode = nullptr;
  decltype(&lame_set_brate) SetBitrate = nullptr;
  decltype(&lame_set_VBR) SetVBR = nullptr;
  decltype(&lame_set_VBR_quality) SetVBRQuality = nullptr;
  decltype(&lame_set_VBR_max_bitrate_kbps) SetVBRMaxBitrate = nullptr;
  decltype(&lame_set_copyright) SetCopyright = nullptr;
  decltype(&lame_set_original) SetOriginal = nullptr;
  decltype(&lame_set_error_protection) SetErrorProtection = nullptr;
  decltype(&lame_set_extension) SetExtension = nullptr;
  decltype(&lame_set_emphasis) SetEmphasis = nullptr;
  decltype(&lame_set_bWriteVbrTag) SetWriteVbrTag = nullptr;
  decltype(&lame_init_params) InitParams = nullptr;
  decltype(&lame_get_framesize) GetFrameSize = nullptr;
  decltype(&lame_encode_buffer) EncodeBuffer = nullptr;
  decltype(&lame_encode_buffer_interleaved) EncodeInterleaved = nullptr;
  decltype(&lame_encode_flush) Flush = nullptr;
  decltype(&lame_close) Close = nullptr;

  // InitStream, EncodeChunk and DeinitStream refuse to run unless this holds, so they can call any
  // pointer without testing it.
  bool All() const {
    return Init && SetInSampleRate && SetOutSampleRate && SetNumChannels && SetMode && SetBitrate && SetVBR &&
           SetVBRQuality && SetVBRMaxBitrate && SetCopyright && SetOriginal && SetErrorProtection && SetExtension &&
           SetEmphasis && SetWriteVbrTag && InitParams && GetFrameSize && EncodeBuffer && EncodeInterleaved &&
           Flush && Close;
  }
};

class TMP3EncoderStream {
public:
  lame_global_flags* Flags = nullptr;
  int Channels = 1;
  // The size reported to the caller; EncodeChunk and DeinitStream pass it to LAME as the room in
  // Output.
  uint32_t BufferSize = 0;
};

namespace {

// The MP3 buffer LAME asks for to take a chunk of that many samples.
uint32_t BufferFor(uint32_t samples) { return samples + samples / 4 + 7200; }

}  // namespace

TMP3Encoder::TMP3Encoder() : FCalls(std::make_unique<TCalls>()) {}

// Defined here because destroying the unique_ptr needs the complete TCalls.
TMP3Encoder::~TMP3Encoder() = default;

// Clears the old pointers first, since loading again unloads the library they point into. Streams
// must be closed before that. True means only that a library loaded; a missing function shows up
// later as kMP3StreamNotBound.
bool TMP3Encoder::Load(const std::vector<std::string>& names) {
  *FCalls = TCalls();
  if (!FLibrary.Load(names)) return false;
  TCalls& c = *FCalls;
  FLibrary.Bind(c.Init, "lame_init");
  FLibrary.Bind(c.SetInSampleRate, "lame_set_in_samplerate");
  FLibrary.Bind(c.SetOutSampleRate, "lame_set_out_samplerate");
  FLibrary.Bind(c.SetNumChannels, "lame_set_num_channels");
  FLibrary.Bind(c.SetMode, "lame_set_mode");
  FLibrary.Bind(c.SetBitrate, "lame_set_brate");
  FLibrary.Bind(c.SetVBR, "lame_set_VBR");
  FLibrary.Bind(c.SetVBRQuality, "lame_set_VBR_quality");
  FLibrary.Bind(c.SetVBRMaxBitrate, "lame_set_VBR_max_bitrate_kbps");
  FLibrary.Bind(c.SetCopyright, "lame_set_copyright");
  FLibrary.Bind(c.SetOriginal, "lame_set_original");
  FLibrary.Bind(c.SetErrorProtection, "lame_set_error_protection");
  FLibrary.Bind(c.SetExtension, "lame_set_extension");
  FLibrary.Bind(c.SetEmphasis, "lame_set_emphasis");
  FLibrary.Bind(c.SetWriteVbrTag, "lame_set_bWriteVbrTag");
  FLibrary.Bind(c.InitParams, "lame_init_params");
  FLibrary.Bind(c.GetFrameSize, "lame_get_framesize");
  FLibrary.Bind(c.EncodeBuffer, "lame_encode_buffer");
  FLibrary.Bind(c.EncodeInterleaved, "lame_encode_buffer_interleaved");
  FLibrary.Bind(c.Flush, "lame_encode_flush");
  FLibrary.Bind(c.Close, "lame_close");
  return true;
}

uint32_t TMP3Encoder::InitStream(const TMP3StreamConfig& Config, uint32_t& Samples, uint32_t& BufferSize,
                                 TMP3EncoderStream*& Stream) const {
  Stream = nullptr;
  Samples = 0;
  BufferSize = 0;
  const TCalls& c = *FCalls;
  if (!c.All()) return kMP3StreamNotBound;
  // Checked before Init, so a refused configuration leaves nothing to close.
  if (Config.ConfigKind != kMP3ConfigKind || Config.StructVersion < kMP3ConfigVersion ||
      Config.Mode < kMP3ModeStereo || Config.Mode > kMP3ModeMono)
    return kMP3StreamInvalidFormat;
  lame_global_flags* flags = c.Init();
  if (!flags) return kMP3StreamFailed;
  const int channels = Config.Mode == kMP3ModeMono ? 1 : 2;
  // Values too large for an int become -1 instead of wrapping: 44100 passes unchanged, 3000000000
  // gives -1.
  const auto asInt = [](uint32_t v) { return v > static_cast<uint32_t>(std::numeric_limits<int>::max()) ? -1 : static_cast<int>(v); };
  c.SetInSampleRate(flags, asInt(Config.SampleRate));
  c.SetOutSampleRate(flags, asInt(Config.OutSampleRate));
  c.SetNumChannels(flags, channels);
  // The number is passed through unchanged, so the kMP3Mode constants must agree with LAME's
  // MPEG_mode values.
  c.SetMode(flags, static_cast<MPEG_mode>(Config.Mode));
  if (Config.EnableVBR) {
    c.SetVBR(flags, vbr_default);
    c.SetVBRQuality(flags, static_cast<float>(Config.VBRQuality));
    // With variable bit rate, Config.Bitrate is not used, and a zero MaxBitrate leaves LAME's own
    // limit in place.
    if (Config.MaxBitrate) c.SetVBRMaxBitrate(flags, asInt(Config.MaxBitrate));
  } else {
    c.SetVBR(flags, vbr_off);
    c.SetBitrate(flags, asInt(Config.Bitrate));
  }
  c.SetCopyright(flags, Config.Copyright ? 1 : 0);
  c.SetOriginal(flags, Config.Original ? 1 : 0);
  c.SetErrorProtection(flags, Config.CRC ? 1 : 0);
  c.SetExtension(flags, Config.Private ? 1 : 0);
  c.SetEmphasis(flags, asInt(Config.Emphasis));
  c.SetWriteVbrTag(flags, Config.WriteVBRHeader ? 1 : 0);
  // The setters' results are not looked at; this call decides whether the settings work together.
  // No stream owns the flags yet, so they are closed here on failure.
  if (c.InitParams(flags) < 0) {
    c.Close(flags);
    return kMP3StreamFailed;
  }
  auto* stream = new TMP3EncoderStream;
  stream->Flags = flags;
  stream->Channels = channels;
  // Counts samples over all channels. A frame of 1152 in stereo gives 2304, and the buffer is then
  // 2304 + 576 + 7200 = 10080 bytes.
  Samples = static_cast<uint32_t>(c.GetFrameSize(flags)) * static_cast<uint32_t>(channels);
  stream->BufferSize = BufferFor(Samples);
  BufferSize = stream->BufferSize;
  // From here the caller owns the stream and has to hand it to CloseStream.
  Stream = stream;
  return kMP3StreamOK;
}

// Count covers all channels, and Output must have room for the BufferSize that InitStream
// reported. Success with Written at 0 is normal, because LAME holds samples back until it can
// complete a frame.
uint32_t TMP3Encoder::EncodeChunk(TMP3EncoderStream* Stream, uint32_t Count, const int16_t* Samples,
                                  uint8_t* Output, uint32_t& Written) const {
  Written = 0;
  const TCalls& c = *FCalls;
  if (!Stream || !c.All()) return kMP3StreamNotBound;
  if (Count > static_cast<uint32_t>(std::numeric_limits<int>::max())) return kMP3StreamFailed;
  const int size = static_cast<int>(Stream->BufferSize);
  // Mono passes the same samples as left and right. Stereo input is interleaved and LAME wants the
  // count per channel, so 2304 samples go in as 1152.
  const int n = Stream->Channels == 1
                    ? c.EncodeBuffer(Stream->Flags, Samples, Samples, static_cast<int>(Count), Output, size)
                    : c.EncodeInterleaved(Stream->Flags, const_cast<short*>(Samples), static_cast<int>(Count) / 2,
                                          Output, size);
  if (n < 0) return kMP3StreamFailed;
  Written = static_cast<uint32_t>(n);
  return kMP3StreamOK;
}

// Call it after the last chunk and before CloseStream, or the end of the sound is lost. It does
// not free the stream. Output needs the full BufferSize, which is at least the 7200 bytes LAME
// asks for when flushing.
uint32_t TMP3Encoder::DeinitStream(TMP3EncoderStream* Stream, uint8_t* Output, uint32_t& Written) const {
  Written = 0;
  const TCalls& c = *FCalls;
  if (!Stream || !c.All()) return kMP3StreamNotBound;
  const int n = c.Flush(Stream->Flags, Output, static_cast<int>(Stream->BufferSize));
  if (n < 0) return kMP3StreamFailed;
  Written = static_cast<uint32_t>(n);
  return kMP3StreamOK;
}

uint32_t TMP3Encoder::CloseStream(TMP3EncoderStream* Stream) const {
  if (!Stream) return kMP3StreamOK;
  // Tests only this pointer, not All(), so the stream object is deleted even when no library is
  // bound.
  if (FCalls->Close) FCalls->Close(Stream->Flags);
  delete Stream;
  return kMP3StreamOK;
}

}  // namespace gs
