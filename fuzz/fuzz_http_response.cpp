// HTTP responses of arbitrary bytes, read by the client from a socket: the
// head parser, chunked and plain bodies, gzip, redirects and challenges.
// The chunked decoder must also give the same result however the bytes are
// split.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "net/HTTPUnit.h"
#include "plugin/UnitTable.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  // Finalising removes the client's private download folder.
  std::atexit([] { gs::FinalizeUnits(); });
  return 0;
}

namespace {

// Decodes text in one piece and in pieces of step bytes; both must agree.
void CheckSplitInvariance(const std::string& text, bool chunked, size_t step) {
  gs::THTTPBodyDecoder whole(chunked, chunked ? -1 : static_cast<int64_t>(text.size() / 2));
  gs::THTTPBodyDecoder pieces(chunked, chunked ? -1 : static_cast<int64_t>(text.size() / 2));
  std::string a, b;
  whole.Feed(text.data(), text.size(), a);
  for (size_t pos = 0; pos < text.size() && !pieces.Done() && !pieces.Failed(); pos += step)
    pieces.Feed(text.data() + pos, std::min(step, text.size() - pos), b);
  if (a != b || whole.Done() != pieces.Done() || whole.Failed() != pieces.Failed()) std::abort();
  if (a.size() > text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 100000) return 0;
  const uint8_t flags = data[0];
  const std::string response(reinterpret_cast<const char*>(data + 1), size - 1);

  CheckSplitInvariance(response, flags & 8, 1 + (flags >> 4));

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  int bufferSize = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  size_t sent = 0;
  while (sent < response.size()) {
    const ssize_t n = send(pair[1], response.data() + sent, response.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(pair[1], SHUT_WR);

  // The client finds a kept connection to the server it is asked for; every
  // later connection (a redirect) goes to a closed loopback port.
  gs::TDownloadURLInfo info;
  info.Flags = 3;
  info.Host = "127.0.0.1:1";
  info.ServerID = "127.0.0.1:1;0";
  info.Socket = std::make_unique<gs::TCustomWinSocket>(pair[0]);
  std::string headers;
  const std::string result =
      gs::DownloadURLToString("http://user:pw@127.0.0.1/dir/page?q", flags & 2, (flags & 4) ? "HEAD" : "", headers,
                              0, "", &info, flags & 1, nullptr, true, 200);
  (void)result;
  gs::CloseDownloadURLInfo(info);
  close(pair[1]);
  return 0;
}
