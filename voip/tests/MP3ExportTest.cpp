// The MP3 export against the real encoder (libmp3lame): WAV files made by
// sox, MP3 files decoded back by mpg123 and measured by sox (length, tone
// frequency, loudness). Also the failures: not RIFF, no usable sample size,
// a missing library, a library without the encoder's calls, a relative
// library folder; and the voicemail's seam served by the unit.
#include <dlfcn.h>
#include <link.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/FileVars.h"
#include "platform/MP3EncoderStream.h"
#include "platform/ProcessSpawn.h"
#include "sync/CiscoAudioCalls.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"
#include "voip/MP3Export.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kRate = 8000, kMono = 3, kKbps = 16;

std::string WavBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What sox says of a decoded file.
struct TAudioStat {
  double Seconds = -1;
  double Frequency = -1;
  double MaxAmplitude = -1;
};

double StatValue(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + text.find(':', at) + 1, nullptr);
}

// The MP3 decoded by mpg123 into a WAV file, measured by sox.
TAudioStat DecodeAndMeasure(const std::string& mp3, const std::string& folder) {
  const std::string wav = folder + "/decoded.wav";
  std::string out;
  EXPECT_EQ(RunProgram({test::FindTool("mpg123"), "-q", "-w", wav, mp3}, &out), 0) << out;
  EXPECT_EQ(RunProgram({test::FindTool("sox"), wav, "-n", "stat"}, &out), 0) << out;
  return {StatValue(out, "Length (seconds)"), StatValue(out, "Rough   frequency"),
          StatValue(out, "Maximum amplitude")};
}

// The common 44-byte header of 8 kHz mono 16-bit PCM, with no sample.
std::string PCMHeaderOnly() {
  return "RIFF" + test::Bytes({36, 0, 0, 0}) + "WAVEfmt " +
         test::Bytes({16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1f, 0, 0, 0x80, 0x3e, 0, 0, 2, 0, 16, 0}) + "data" +
         test::Bytes({0, 0, 0, 0});
}

class WavToMP3Test : public ::testing::Test {
protected:
  void SetUp() override {
    if (!TMP3Encoder().Load({kMP3EncoderLibraryName})) {
      if (test::UnderCI()) FAIL() << "libmp3lame is not installed";
      GTEST_SKIP() << "libmp3lame is not installed";
    }
  }
  // A WAV file made by sox: Seconds of a 1 kHz tone (or silence) in the
  // given sample encoding.
  std::string Sox(const std::string& name, const std::vector<std::string>& format, double seconds,
                  bool silence = false) {
    const std::string path = Dir / name;
    std::vector<std::string> argv{test::FindTool("sox"), "-n"};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back(path);
    if (silence) {
      argv.insert(argv.end(), {"trim", "0", std::to_string(seconds)});
    } else {
      argv.insert(argv.end(), {"synth", std::to_string(seconds), "sine", "1000"});
    }
    EXPECT_EQ(RunProgram(argv), 0);
    return path;
  }
  void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  test::TempDir Dir;
};

const std::vector<std::string> kPCM{"-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer"};
const std::vector<std::string> kMuLaw{"-r", "8000", "-c", "1", "-e", "u-law"};

// Both sample encodings give the tone back at its length: µ-law data (one
// byte a sample, after a "fact" chunk) decodes to twice its bytes of PCM.
TEST_F(WavToMP3Test, PCMAndMuLawDecodeBackToTheTone) {
  GS_REQUIRE_TOOL("sox");
  GS_REQUIRE_TOOL("mpg123");
  for (const auto& [name, format] : {std::pair{"pcm.wav", kPCM}, {"ulaw.wav", kMuLaw}}) {
    SCOPED_TRACE(name);
    const std::string wav = Sox(name, format, 3), mp3 = Dir / (std::string(name) + ".mp3");
    ASSERT_TRUE(WavToMP3(wav, mp3, kRate, kMono, kKbps));
    // 16 kbit/s for 3 s, give or take the encoder's frames at both ends.
    EXPECT_NEAR(static_cast<double>(fs::file_size(mp3)), 6000.0, 600.0);
    const TAudioStat stat = DecodeAndMeasure(mp3, Dir.Path());
    EXPECT_NEAR(stat.Seconds, 3.0, 0.2);
    EXPECT_NEAR(stat.Frequency, 1000.0, 50.0);
    EXPECT_GT(stat.MaxAmplitude, 0.5);
  }
}

// Only the "data" chunk is sound: a chunk the writer put before it (here a
// LIST chunk of loud bytes in a silent file) is never encoded.
TEST_F(WavToMP3Test, OnlyTheDataChunkIsEncoded) {
  GS_REQUIRE_TOOL("sox");
  GS_REQUIRE_TOOL("mpg123");
  const std::string plain = WavBytes(Sox("silence.wav", kPCM, 1, true));
  ASSERT_EQ(plain.compare(36, 4, "data"), 0);
  std::string list = "LIST" + test::Bytes({200, 0, 0, 0}) + std::string(200, '\x7f');
  std::string wav = plain.substr(0, 36) + list + plain.substr(36);
  const uint32_t riffSize = static_cast<uint32_t>(wav.size() - 8);
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<char>(riffSize >> (8 * i));
  Write(Dir / "listed.wav", wav);
  ASSERT_TRUE(WavToMP3(Dir / "listed.wav", Dir / "listed.mp3", kRate, kMono, kKbps));
  const TAudioStat stat = DecodeAndMeasure(Dir / "listed.mp3", Dir.Path());
  EXPECT_NEAR(stat.Seconds, 1.0, 0.2);
  EXPECT_LT(stat.MaxAmplitude, 0.001);
}

TEST_F(WavToMP3Test, HeaderOnlyAndBrokenFiles) {
  // 44 bytes of PCM header with no sample: only the encoder's final frames.
  const std::string header = PCMHeaderOnly();
  ASSERT_EQ(header.size(), 44u);
  Write(Dir / "empty.wav", header);
  EXPECT_TRUE(WavToMP3(Dir / "empty.wav", Dir / "empty.mp3", kRate, kMono, kKbps));
  EXPECT_GT(fs::file_size(Dir / "empty.mp3"), 0u);
  EXPECT_LT(fs::file_size(Dir / "empty.mp3"), 1000u);

  struct TCase {
    const char* Name;
    std::string Bytes;
  } refused[] = {
      {"not RIFF", "RIFX" + header.substr(4)},
      {"under 8 bits a sample", header.substr(0, 34) + test::Bytes({4, 0}) + header.substr(36) + "abcd"},
      {"no fmt chunk", "RIFF" + test::Bytes({12, 0, 0, 0}) + "WAVEdata" + test::Bytes({4, 0, 0, 0}) + "abcd"},
      {"short fmt chunk", "RIFF" + test::Bytes({24, 0, 0, 0}) + "WAVEfmt " + test::Bytes({4, 0, 0, 0, 1, 0, 1, 0}) +
                              "data" + test::Bytes({0, 0, 0, 0})},
      {"no data chunk", header.substr(0, 36) + "junk" + test::Bytes({0xff, 0xff, 0xff, 0xff})},
  };
  for (const TCase& c : refused) {
    Write(Dir / "bad.wav", c.Bytes);
    EXPECT_FALSE(WavToMP3(Dir / "bad.wav", Dir / "bad.mp3", kRate, kMono, kKbps)) << c.Name;
    EXPECT_EQ(fs::file_size(Dir / "bad.mp3"), 0u) << c.Name;
  }
  // A file shorter than the RIFF header raises the read error; the seam
  // the voicemail calls turns it into a failed conversion.
  Write(Dir / "short.wav", "RIFF");
  EXPECT_THROW(WavToMP3(Dir / "short.wav", Dir / "short.mp3", kRate, kMono, kKbps), EInOutError);
  const test::TErrorLogCapture log;
  EXPECT_FALSE(ConvertWavToMp3(Dir / "short.wav", Dir / "short.mp3", kRate, kMono, kKbps));
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_FALSE(WavToMP3(Dir / "missing.wav", Dir / "missing.mp3", kRate, kMono, kKbps));
  EXPECT_FALSE(WavToMP3(Dir / "empty.wav", Dir / "no-folder/x.mp3", kRate, kMono, kKbps));
}

// A file whose format differs from what the caller asks is logged and
// encoded as asked.
TEST_F(WavToMP3Test, FormatMismatchIsLoggedAndEncodedAsAsked) {
  GS_REQUIRE_TOOL("sox");
  const std::string wav = Sox("stereo.wav", {"-r", "16000", "-c", "2", "-b", "16", "-e", "signed-integer"}, 1);
  const test::TErrorLogCapture log;
  EXPECT_TRUE(WavToMP3(wav, Dir / "stereo.mp3", kRate, kMono, kKbps));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("2 channel(s) at 16000 Hz; encoded as 8000 Hz, channel mode 3"), std::string::npos);
}

// The unit started again, so that nothing is loaded yet: the library is
// looked for first in the folder, then by its system name.
class MP3ExportLoading : public WavToMP3Test {
protected:
  void SetUp() override {
    WavToMP3Test::SetUp();
    FinalizeMP3Export();
    InitializeMP3Export();
  }
  void TearDown() override {
    FinalizeMP3Export();
    InitializeMP3Export();
  }
};

TEST_F(MP3ExportLoading, MissingLibraryIsLoggedAndTriedAgain) {
  Write(Dir / "empty.wav", "RIFF");
  const std::string saved = MP3Export::SetEncoderLibraryName("libgs-no-encoder.so.0");
  const test::TErrorLogCapture log;
  EXPECT_FALSE(LoadLameEncoder());
  EXPECT_FALSE(WavToMP3(Dir / "empty.wav", Dir / "empty.mp3", kRate, kMono, kKbps));
  EXPECT_FALSE(fs::exists(Dir / "empty.mp3"));
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0], "Cannot load library: libgs-no-encoder.so.0");
  MP3Export::SetEncoderLibraryName(saved);
  EXPECT_TRUE(LoadLameEncoder());
}

TEST_F(MP3ExportLoading, FolderFirstAbsoluteOnly) {
  // Through the seam the voicemail uses: a relative folder is refused.
  SetMP3LibraryFolder("lib");
  EXPECT_EQ(MP3LibraryFolder(), "");
  // A library in the folder that is not the encoder: loaded (the folder
  // comes first) and never called into.
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  link_map* map = nullptr;
  ASSERT_TRUE(libc && dlinfo(libc, RTLD_DI_LINKMAP, &map) == 0 && map);
  fs::create_symlink(map->l_name, Dir / kMP3EncoderLibraryName);
  dlclose(libc);
  SetMP3LibraryFolder(Dir.Path());
  EXPECT_EQ(MP3LibraryFolder(), Dir.Path() + "/");
  EXPECT_TRUE(LoadLameEncoder());
  const std::string header = PCMHeaderOnly();
  Write(Dir / "empty.wav", header);
  EXPECT_FALSE(ConvertWavToMp3(Dir / "empty.wav", Dir / "empty.mp3", kRate, kMono, kKbps));
}

}  // namespace
}  // namespace gs
