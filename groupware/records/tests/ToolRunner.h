// Runs an outside program of the image tests (ImageMagick, Debian's python3
// with Pillow) and collects what it prints.
#pragma once

#include <string>
#include <vector>

#include "testsupport/ChildProcess.h"

namespace gs::test {

// Its exit code (-1 when it could not start or did not end in a minute), the
// output in *out.
inline int RunTool(const std::vector<std::string>& argv, std::string* out = nullptr) {
  TChildProcess child;
  TSpawnOptions options;
  options.CaptureOutput = true;
  if (!child.Start(argv, options)) return -1;
  std::string output;
  child.ReadOutput(output, 60000);
  if (!child.Wait(60000)) return -1;
  if (out) *out = output;
  return child.ExitCode();
}

// Runs a Python program (Pillow's Image imported) with Debian's own
// python3, which python3-pil serves. Its exit code; Missing is set when
// Pillow (or python3) is not there.
inline int RunPillow(const std::string& Program, const std::vector<std::string>& Args, std::string& Out,
                     bool& Missing) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", "import sys\nfrom PIL import Image\n" + Program};
  argv.insert(argv.end(), Args.begin(), Args.end());
  const int rc = RunTool(argv, &Out);
  Missing = rc < 0 || (rc != 0 && Out.find("No module named") != std::string::npos);
  return rc;
}

}  // namespace gs::test
