#include "testsupport/SIPUserAgents.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace gs::test {

namespace {

constexpr const char* kRecordingFolder = "recordings";
constexpr const char* kSourceName = "source.wav";
constexpr const char* kModuleFolder = "/usr/lib/baresip/modules";

std::string UserAgentConfigText(const TTestServer& s, const TUserAgentOptions& o) {
  const std::string listen = o.Address + ":" + std::to_string(s.Port());
  // Media sockets are bound to no address, so on loopback the kernel sends
  // from 127.0.0.1 whatever the SIP address: the SDP names that address, as
  // a phone names the one it really sends from. No sound card: the player is
  // a bridge device nobody reads, the recorder the filter in front of it.
  std::string text = "poll_method epoll\n"
                     "sip_listen " + listen + "\n"
                     "net_interface 127.0.0.1\n"
                     "audio_player aubridge,nil\n"
                     "audio_alert aubridge,nil\n";
  text += o.SourceFile.empty() ? "audio_source aubridge,nil\n" : "audio_source aufile," + (s / kSourceName) + "\n";
  text += std::string("module_path ") + kModuleFolder + "\n"
          "module g711.so\n"
          "module aufile.so\n"
          "module aubridge.so\n"
          "module sndfile.so\n"
          "module_app account.so\n"
          "module_app menu.so\n"
          "snd_path " + (s / kRecordingFolder) + "\n";
  return text;
}

std::string AccountText(const TUserAgentOptions& o) {
  return "<sip:" + o.Account + ">;auth_user=" + o.Account + ";auth_pass=" + o.Password + ";outbound=\"sip:" +
         o.Registrar + "\";regint=600" + (o.AnswerAuto ? ";answermode=auto" : "") + "\n";
}

}  // namespace

TTestServer::TConfig UserAgentConfig(TUserAgentOptions options) {
  TTestServer::TConfig config;
  config.Name = "baresip";
  config.Prepare = [options](TTestServer& s) {
    std::error_code error;
    std::filesystem::create_directories(s / kRecordingFolder, error);
    if (!options.SourceFile.empty())
      std::filesystem::copy_file(options.SourceFile, s / kSourceName, std::filesystem::copy_options::overwrite_existing,
                                 error);
    if (error) return false;
    std::ofstream(s / "config") << UserAgentConfigText(s, options);
    std::ofstream(s / "accounts") << AccountText(options);
    std::ofstream(s / "contacts");
    return true;
  };
  config.Command = [options](const TTestServer& s) {
    std::vector<std::string> argv{"baresip", "-f", s.DataDir(), "-s"};
    if (!options.Dial.empty()) argv.insert(argv.end(), {"-e", "/dial " + options.Dial});
    return argv;
  };
  // Up once its SIP port takes connections (it listens on TCP beside UDP).
  config.Ready = [address = options.Address](const TTestServer& s) { return WaitForPort(s.Port(), 0, address); };
  return config;
}

std::vector<std::string> UserAgentRecordings(const TTestServer& agent) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(agent / kRecordingFolder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("-dec.wav")) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace gs::test
