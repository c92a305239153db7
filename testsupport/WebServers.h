// Web server configurations for the shared server fixture.
#pragma once

#include <functional>
#include <string>

#include "testsupport/TestServer.h"

namespace gs::test {

// lighttpd serving "index.html" (text `page`) behind digest authentication for
// one user (plain password file); `algorithm` is "MD5" or "SHA-256".
TTestServer::TConfig LighttpdDigestServer(const std::string& realm, const std::string& user,
                                          const std::string& password, const std::string& algorithm,
                                          const std::string& page);

// nginx in the foreground with its pid, logs and temporary folders in the
// data folder: Prepare writes what the servers need (their files) and
// gives the server blocks, which go inside the http block as they are.
TTestServer::TConfig NginxServer(std::function<std::string(TTestServer&)> Prepare);

}  // namespace gs::test
