/*
 * Forwards the MP3 folder and WAV conversion calls to one service object, held in an atomic
 * pointer that the functions here share.
 */
#include "sync/CiscoAudioCalls.h"

#include <atomic>

#include "Components/Lib/SeamRegistry.h"

namespace gs {

namespace {

constinit std::atomic<IPhoneSystemAudio*> gAudio{nullptr};

}  // namespace

IPhoneSystemAudio* SetPhoneSystemAudio(IPhoneSystemAudio* Calls) {
  return ServeSeam(gAudio, Calls, "SetPhoneSystemAudio");
}

std::string MP3LibraryFolder() {
  // Loaded once, so the null test and the call use the same object even if another thread swaps
  // the pointer in between.
  IPhoneSystemAudio* calls = gAudio.load();
  return calls ? calls->MP3LibraryFolder() : std::string();
}

void SetMP3LibraryFolder(const std::string& Folder) {
  if (IPhoneSystemAudio* calls = gAudio.load()) calls->SetMP3LibraryFolder(Folder);
}

bool ConvertWavToMp3(const std::string& SourceWav, const std::string& DestMp3, int32_t SampleRate, int32_t Mode,
                     int32_t Bitrate) {
  IPhoneSystemAudio* calls = gAudio.load();
  return calls && calls->ConvertWavToMp3(SourceWav, DestMp3, SampleRate, Mode, Bitrate);
}

}  // namespace gs
