// Web server configurations for the shared server fixture.
#pragma once

#include <string>

#include "testsupport/TestServer.h"

namespace gs::test {

// lighttpd serving "index.html" (text `page`) behind digest authentication for
// one user (plain password file); `algorithm` is "MD5" or "SHA-256".
TTestServer::TConfig LighttpdDigestServer(const std::string& realm, const std::string& user,
                                          const std::string& password, const std::string& algorithm,
                                          const std::string& page);

}  // namespace gs::test
