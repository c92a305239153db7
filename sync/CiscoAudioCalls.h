// The voicemail's audio calls into the SIP and meetings services: the folder
// the MP3 encoder library is loaded from, and the WAV to MP3 conversion.
// Those services lie above this subsystem and fill the seam at their start-up;
// until then there is no folder and every conversion fails.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

class IPhoneSystemAudio {
public:
  virtual ~IPhoneSystemAudio() = default;
  virtual std::string MP3LibraryFolder() = 0;
  virtual void SetMP3LibraryFolder(const std::string& Folder) = 0;
  virtual bool ConvertWavToMp3(const std::string& SourceWav, const std::string& DestMp3, int32_t SampleRate,
                               int32_t Mode, int32_t Bitrate) = 0;
};

// Serves the calls (null empties the seam); gives the ones served before.
IPhoneSystemAudio* SetPhoneSystemAudio(IPhoneSystemAudio* Calls);

// Through the served calls, or the defaults: '', nothing, False.
std::string MP3LibraryFolder();
void SetMP3LibraryFolder(const std::string& Folder);
bool ConvertWavToMp3(const std::string& SourceWav, const std::string& DestMp3, int32_t SampleRate, int32_t Mode,
                     int32_t Bitrate);

}  // namespace gs
