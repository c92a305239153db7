#include "testsupport/TestSupport.h"

#include <filesystem>
#include <stdexcept>

namespace gs::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "gstest.XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  FPath = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

}  // namespace gs::test
