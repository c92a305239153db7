// A scripted peer of the remote address lookup protocol for the shared
// server fixture: no packaged server speaks it, so a small Python program
// answers address queries on UDP and GAL queries over TLS on the fixture's
// loopback port (127.0.0.1 and ::1), as its rules say. It checks the tokens
// of every query against its secret and answers 2 when they do not match.
// Each request it read becomes one line of Requests() ("udp <text>" or
// "gal <text>"), so tests see what was sent and how often.
#pragma once

#include <cstddef>
#include <string>

#include "testsupport/TestServer.h"

namespace gs::test {

// Rules: a JSON object {"udp": {address: answer}, "gal": {address: answer}};
// an address without a rule is unknown (code 3). An address answer:
//   "code": the code (absent: no answer at all); "delay": seconds before it;
//   "spoof": sent from another port; "name": the address the answer names;
//   "empty": an empty datagram instead; "extra": more fields after the code.
// A GAL answer: "code"; "text": the GAL, zlib-compressed on the wire; "hex":
//   the data bytes as they are; "name"; "close": the stream closed unanswered.
// certFile: a PEM file with the TLS key and certificate.
TTestServer::TConfig LookupPeerConfig(const std::string& secret, const std::string& rules,
                                      const std::string& certFile);
// How many requests starting with prefix ("udp bob@example.org ") the peer
// has read, waiting up to timeoutMs for atLeast of them: the client stops
// at the first answer, while its second datagram may still be on its way.
size_t LookupPeerRequestCount(TTestServer& peer, const std::string& prefix, size_t atLeast = 0,
                              int timeoutMs = 3000);

}  // namespace gs::test
