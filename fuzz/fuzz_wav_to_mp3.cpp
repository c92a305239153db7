// A WAV file from outside bytes through the MP3 export: the RIFF header and
// chunk walk, the format read, and the encoding of whatever the data chunk
// holds, into a scratch MP3 file. A file shorter than the RIFF header raises
// the read error; nothing else may escape.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "platform/FileVars.h"
#include "voip/MP3Export.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (gs::fuzz::StartUnits(), true);
  (void)started;
  if (size > 256 * 1024) return 0;
  const std::string wav = gs::fuzz::ScratchFolder() + "in.wav", mp3 = gs::fuzz::ScratchFolder() + "out.mp3";
  std::ofstream(wav, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                               static_cast<std::streamsize>(size));
  bool converted = false;
  try {
    converted = gs::WavToMP3(wav, mp3, 8000, 3, 16);
  } catch (const gs::EInOutError&) {
    FUZZ_CHECK(size < 12);
    return 0;
  }
  // Without the encoder library nothing is written at all.
  if (!gs::LoadLameEncoder()) return 0;
  std::error_code error;
  const auto written = std::filesystem::file_size(mp3, error);
  FUZZ_CHECK(!error);
  if (size < 4 || std::memcmp(data, "RIFF", 4) != 0) FUZZ_CHECK(!converted && written == 0);
  // At least the encoder's final frames.
  if (converted) FUZZ_CHECK(written > 0);
  return 0;
}
