// Web server configurations for the shared server fixture.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "testsupport/TestServer.h"

namespace gs::test {

// lighttpd serving "index.html" (text `page`) behind digest authentication for
// one user (plain password file); `algorithm` is "MD5" or "SHA-256".
TTestServer::TConfig LighttpdDigestServer(const std::string& realm, const std::string& user,
                                          const std::string& password, const std::string& algorithm,
                                          const std::string& page);

// nginx in the foreground with the data folder's "nginx.conf": the start of
// that file (one worker, its pid, errors to stderr, temporary files in the
// data folder, `accessLog` or none) up to the open "http {" block, which the
// caller fills with its servers and closes; and the command line.
std::string NginxConfigStart(const TTestServer& server, const std::string& accessLog = std::string());
std::vector<std::string> NginxCommand(const TTestServer& server);

// A whole nginx configuration for the fixture: Prepare writes what the
// servers need (their files) and gives the server blocks, which go inside
// the http block as they are.
TTestServer::TConfig NginxServer(std::function<std::string(TTestServer&)> Prepare);

}  // namespace gs::test
