// baresip as a suite's phone: one user agent on a loopback address, with
// the shared server fixture's port as its SIP port, registering its account
// at a registrar that every request it sends goes through. In a call it
// sends a WAV file as its microphone and records what it hears (its sndfile
// filter), and it prints every SIP message it sends and receives.
#pragma once

#include <string>
#include <vector>

#include "testsupport/TestServer.h"

namespace gs::test {

struct TUserAgentOptions {
  std::string Address;   // the loopback address of its SIP port (media: 127.0.0.1)
  std::string Account;   // "user@domain": its address of record and login
  std::string Password;
  std::string Registrar;  // "host:port" over UDP
  bool AnswerAuto = false;
  // 8 kHz mono 16-bit WAV sent in calls; empty: none (calls carry no audio).
  std::string SourceFile;
  std::string Dial;  // a URI called once the agent is up; empty: none
};

TTestServer::TConfig UserAgentConfig(TUserAgentOptions options);

// The WAV files of the audio the agent received in its calls, oldest
// first; complete once the calls have ended.
std::vector<std::string> UserAgentRecordings(const TTestServer& agent);

}  // namespace gs::test
