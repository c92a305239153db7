// The MP3 encoder's stream calls: open a stream from a configuration record,
// encode chunks of 16-bit samples, flush the final frames, close. Built over
// libmp3lame's own interface, loaded at run time through the library loader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/LibraryLoader.h"

namespace gs {

// The encoder library's file name.
inline constexpr const char* kMP3EncoderLibraryName = "libmp3lame.so.0";

// Results of the stream calls.
inline constexpr uint32_t kMP3StreamOK = 0;
inline constexpr uint32_t kMP3StreamInvalidFormat = 1;  // the record is not one this layer reads
inline constexpr uint32_t kMP3StreamFailed = 2;         // the encoder refused or failed
inline constexpr uint32_t kMP3StreamNotBound = 3;       // the library lacks a call the stream needs

// The record's kind and version this layer reads.
inline constexpr uint32_t kMP3ConfigKind = 256;
inline constexpr uint32_t kMP3ConfigVersion = 1;
inline constexpr uint32_t kMP3ConfigSize = 331;

// Channel modes: stereo, joint stereo, dual channel, mono.
inline constexpr int32_t kMP3ModeStereo = 0;
inline constexpr int32_t kMP3ModeJointStereo = 1;
inline constexpr int32_t kMP3ModeDualChannel = 2;
inline constexpr int32_t kMP3ModeMono = 3;

// The encoder's configuration, zero meaning "not asked for".
struct TMP3StreamConfig {
  uint32_t ConfigKind = 0;
  uint32_t StructVersion = 0;
  uint32_t StructSize = 0;
  uint32_t SampleRate = 0;     // of the samples handed in
  uint32_t OutSampleRate = 0;  // of the MP3 stream
  int32_t Mode = 0;
  uint32_t Bitrate = 0;        // kbit/s
  uint32_t MaxBitrate = 0;
  int32_t Preset = 0;
  // The MPEG version follows the output sample rate: LAME writes the version
  // that carries it (8 kHz is MPEG-2.5 whatever is asked).
  uint32_t MpegVersion = 0;
  uint32_t PsyModel = 0;
  uint32_t Emphasis = 0;
  bool Private = false;
  bool CRC = false;
  bool Copyright = false;
  bool Original = false;
  bool WriteVBRHeader = false;
  bool EnableVBR = false;
  int32_t VBRQuality = 0;
};

class TMP3EncoderStream;

// The loaded encoder library with its calls bound. A call the library does
// not export leaves the stream calls failing with kMP3StreamNotBound.
class TMP3Encoder {
public:
  TMP3Encoder();
  ~TMP3Encoder();
  TMP3Encoder(const TMP3Encoder&) = delete;
  TMP3Encoder& operator=(const TMP3Encoder&) = delete;

  // Tries the file names in order (see TLoadedLibrary::Load).
  bool Load(const std::vector<std::string>& names);
  bool Loaded() const { return FLibrary.Loaded(); }
  const std::string& LastError() const { return FLibrary.LastError(); }

  // Opens a stream; Samples is the number of 16-bit samples (all channels)
  // one chunk should hold, BufferSize the MP3 buffer each call needs.
  uint32_t InitStream(const TMP3StreamConfig& Config, uint32_t& Samples, uint32_t& BufferSize,
                      TMP3EncoderStream*& Stream) const;
  // Encodes Count 16-bit samples (interleaved when there are two channels)
  // into Output (BufferSize bytes); Written is the bytes produced.
  uint32_t EncodeChunk(TMP3EncoderStream* Stream, uint32_t Count, const int16_t* Samples, uint8_t* Output,
                       uint32_t& Written) const;
  // The final frames.
  uint32_t DeinitStream(TMP3EncoderStream* Stream, uint8_t* Output, uint32_t& Written) const;
  // Frees the stream (null: nothing).
  uint32_t CloseStream(TMP3EncoderStream* Stream) const;

private:
  struct TCalls;

  TLoadedLibrary FLibrary;
  std::unique_ptr<TCalls> FCalls;  // the library's calls, each null when missing
};

}  // namespace gs
