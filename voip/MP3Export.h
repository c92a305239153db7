// Unit MP3Export: a WAV recording (16-bit PCM or G.711 µ-law) converted to an
// MP3 file by the MP3 encoder library, loaded at run time. The phone-system
// voicemail reaches it through its audio seam (sync/CiscoAudioCalls.h),
// served at this unit's start-up.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

// Logged when the encoder library does not load.
inline constexpr const char* kCannotLoadLibrary = "Cannot load library: ";
// WAV format tag of G.711 µ-law.
inline constexpr uint16_t kWavFormatMuLaw = 7;

// Loads the encoder the first time (from MP3LibraryFolder when set, then by
// the system's name); True while it is held. A failed load is tried again
// on the next call.
bool LoadLameEncoder();

// Writes MP3File from WavFile; True when the whole file was encoded. Read and
// write errors of the files raise EInOutError.
bool WavToMP3(const std::string& WavFile, const std::string& MP3File, int32_t SampleRate, int32_t Mode,
              int32_t Bitrate);

namespace MP3Export {
// The folder the encoder library is loaded from; '' until set. Only an
// absolute folder is taken.
std::string MP3LibraryFolder();
void SetMP3LibraryFolder(const std::string& Folder);
// The encoder library's file name (kMP3EncoderLibraryName); tests set
// another to see a library that is missing. Gives the one before.
std::string SetEncoderLibraryName(const std::string& Name);
}  // namespace MP3Export

// The unit: the encoder's lock and the voicemail audio calls served; the
// finalisation withdraws them and lets the library go.
void InitializeMP3Export();
void FinalizeMP3Export();

}  // namespace gs
