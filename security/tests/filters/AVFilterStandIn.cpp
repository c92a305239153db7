// A filter library for the scan driver's tests: judges a file by its
// content. "EICAR" in it is a virus named "StandIn.Virus-<flags>" (the
// flags the call was handed), "THROW" makes the call raise, "FAIL" makes it
// return an error with the virus bit set; anything else is clean.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

extern "C" __attribute__((visibility("default"))) int32_t AVScanFile(const char* fileName, uint32_t flags,
                                                                      uint32_t* resultFlags, char* virusName) {
  std::ifstream in(fileName, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  const std::string data = all.str();
  *resultFlags = 0;
  if (data.find("THROW") != std::string::npos) throw std::runtime_error("stand-in filter failed");
  if (data.find("FAIL") != std::string::npos) {
    *resultFlags = 1;
    return 5;
  }
  if (data.find("EICAR") != std::string::npos) {
    *resultFlags = 1;
    std::snprintf(virusName, 255, "StandIn.Virus-%u", flags);
  }
  return 0;
}
