// A mail filter library for the filter call's suite, scripted per case
// through FilterStandInScript: the reply bytes it writes (at the buffer's
// start, as many as given, even past the size it is handed), its result and
// the size it reports back (unless told to leave the host's). It keeps the
// request.
#include <cstdint>
#include <cstring>

namespace {
uint8_t gReply[2048];
int32_t gReplyLength = 0;
int32_t gResult = 0;
bool gSetSize = false;
int32_t gSize = 0;
uint8_t gRequest[4096];
int32_t gRequestLength = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void FilterStandInScript(const uint8_t* reply, int32_t length, int32_t result,
                                                                   bool setSize, int32_t size) {
  gReplyLength = length < 0 ? 0 : (length > 1024 ? 1024 : length);
  if (gReplyLength > 0) std::memcpy(gReply, reply, static_cast<size_t>(gReplyLength));
  gResult = result;
  gSetSize = setSize;
  gSize = size;
  gRequestLength = 0;
}

__attribute__((visibility("default"))) const uint8_t* FilterStandInRequest(int32_t* length) {
  *length = gRequestLength;
  return gRequest;
}

__attribute__((visibility("default"))) int32_t KravuFilterProc2(const uint8_t* request, uint8_t* reply,
                                                                 int32_t* size) {
  // The request's items up to its end marker.
  size_t pos = 0;
  for (;;) {
    if (pos + 4 > sizeof gRequest) break;
    const size_t length = static_cast<size_t>(request[pos + 2] | (request[pos + 3] << 8));
    const bool end = request[pos] == 0 && request[pos + 1] == 0;
    if (pos + 4 + length > sizeof gRequest) break;
    std::memcpy(gRequest + pos, request + pos, 4 + length);
    pos += 4 + length;
    if (end) break;
  }
  gRequestLength = static_cast<int32_t>(pos);
  if (gReplyLength > 0) std::memcpy(reply, gReply, static_cast<size_t>(gReplyLength));
  if (gSetSize) *size = gSize;
  return gResult;
}
}
