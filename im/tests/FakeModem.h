// The fake modem of the modem tests (data/fake_modem.py) on a pseudo-terminal.
#pragma once

#include <string>
#include <vector>

#include "testsupport/ChildProcess.h"

namespace gs::test {

extern const char* const kTestDataDir;

// Starts the fake modem with its script, every command it receives logged
// to logFile; the terminal's path, or "" (with why in error).
inline std::string StartFakeModem(TChildProcess& modem, const std::string& logFile,
                                  const std::vector<std::string>& script, std::string& error) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(kTestDataDir) + "/fake_modem.py", "--log", logFile};
  argv.insert(argv.end(), script.begin(), script.end());
  TSpawnOptions options;
  options.CaptureOutput = true;
  options.MergeStderr = false;
  if (!modem.Start(argv, options)) {
    error = modem.LastError();
    return std::string();
  }
  std::string path;
  for (int i = 0; i < 100 && path.find('\n') == std::string::npos; ++i) modem.ReadSome(path, 100);
  if (path.find('\n') == std::string::npos) {
    error = "the fake modem did not start: " + path;
    return std::string();
  }
  path.resize(path.find('\n'));
  return path;
}

}  // namespace gs::test
