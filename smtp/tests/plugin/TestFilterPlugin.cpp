// A filter library for the suites: it keeps what the host passed and answers
// what the test set through TestPluginSetup. The test holds its own handle,
// so the host's load-and-free per call sees the same instance.
#include <cstdint>
#include <cstring>

namespace {
uint8_t gBlock[768];
uint8_t gRequest[4096];
uint8_t gReply[1024];
int32_t gReplyLength = 0;
int32_t gResult = 0;
int32_t gCalls1 = 0;
int32_t gCalls2 = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void TestPluginSetup(const uint8_t* reply, int32_t length, int32_t result) {
  gReplyLength = length < 1024 ? length : 1024;
  if (gReplyLength > 0) std::memcpy(gReply, reply, static_cast<size_t>(gReplyLength));
  gResult = result;
  gCalls1 = gCalls2 = 0;
  std::memset(gBlock, 0xEE, sizeof gBlock);
  std::memset(gRequest, 0, sizeof gRequest);
}
__attribute__((visibility("default"))) const uint8_t* TestPluginBlock() { return gBlock; }
__attribute__((visibility("default"))) const uint8_t* TestPluginRequest() { return gRequest; }
__attribute__((visibility("default"))) int32_t TestPluginCalls(int32_t version) {
  return version == 1 ? gCalls1 : gCalls2;
}

#ifdef GS_TEST_PLUGIN_V1
__attribute__((visibility("default"))) int32_t KravuFilterProc(uint8_t* block) {
  ++gCalls1;
  std::memcpy(gBlock, block, sizeof gBlock);
  return gResult;
}
#endif

#ifdef GS_TEST_PLUGIN_V2
__attribute__((visibility("default"))) int32_t KravuFilterProc2(const uint8_t* request, uint8_t* reply,
                                                                 int32_t* size) {
  ++gCalls2;
  // Items up to the end marker; the request is small in the tests.
  size_t pos = 0;
  while (pos + 4 <= sizeof gRequest) {
    const size_t length = static_cast<size_t>(request[pos + 2] | (request[pos + 3] << 8));
    const bool end = request[pos] == 0 && request[pos + 1] == 0;
    if (pos + 4 + length > sizeof gRequest) break;
    std::memcpy(gRequest + pos, request + pos, 4 + length);
    pos += 4 + length;
    if (end) break;
  }
  if (*size >= gReplyLength && gReplyLength > 0) std::memcpy(reply, gReply, static_cast<size_t>(gReplyLength));
  return gResult;
}
#endif
}
