// The messaging client against a peer that answers with the fuzz input: its
// answer to the greetings (first byte: its length, then the bytes, sent as
// they are on both connections) and the stream on the answers' connection
// (the rest; "@ID@" at the start of a frame stands for the id of the request
// the client sent, so that answers can reach a waiting caller). Whatever comes, the caller gets
// an answer or gives up within its time, and the client stops cleanly.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/RuntimeHooks.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "net/FastServiceClient.h"
#include "net/FastServiceCommunication.h"
#include "platform/RuntimeFolder.h"
#include "platform/ServiceControl.h"

namespace {

constexpr uint8_t kService = 2;
constexpr uint32_t kPeerWaitMs = 2000;

int Listener() {
  static const int fd = [] {
    gs::SetRuntimeFolder(gs::fuzz::ScratchFolder());
    gs::RuntimeHooks().ServiceTypeName = [](uint8_t, bool, bool) { return std::string("fuzzipc"); };
    return gs::ListenServiceSocket(gs::IPCPipeName(kService));
  }();
  FUZZ_CHECK(fd >= 0);
  return fd;
}

// "@ID@" at the start of a frame becomes the id, the frame's length prefix
// grown to match.
std::string WithId(std::string stream, const std::string& id) {
  for (size_t at; (at = stream.find("@ID@")) != std::string::npos;) {
    stream.replace(at, 4, id);
    if (at < 4) continue;
    uint32_t length = 0;
    for (size_t i = 0; i < 4; ++i) length |= uint32_t(static_cast<uint8_t>(stream[at - 4 + i])) << (8 * i);
    length += static_cast<uint32_t>(id.size() - 4);
    for (size_t i = 0; i < 4; ++i) stream[at - 4 + i] = static_cast<char>(length >> (8 * i));
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const size_t greetingSize = std::min<size_t>(data[0], size - 1);
  const std::string greetingAnswer(reinterpret_cast<const char*>(data) + 1, greetingSize);
  const std::string stream(reinterpret_cast<const char*>(data) + 1 + greetingSize, size - 1 - greetingSize);
  const int listener = Listener();
  const std::string name = gs::IPCPipeName(kService);
  gs::TPipeServer first(name, listener, kPeerWaitMs), second(name, listener, kPeerWaitMs);
  {
    gs::TSingleComClient client(kService, "fuzz");
    FUZZ_CHECK(first.Connect() && second.Connect());
    std::string greeting;
    FUZZ_CHECK(first.ReadLenStr(greeting));
    gs::TPipe& requests = greeting[0] == '1' ? static_cast<gs::TPipe&>(first) : second;
    gs::TPipe& answers = greeting[0] == '1' ? static_cast<gs::TPipe&>(second) : first;
    FUZZ_CHECK(second.ReadLenStr(greeting));
    first.WriteStr(greetingAnswer);
    second.WriteStr(greetingAnswer);
    const std::string id = client.SendRequest(std::make_unique<gs::TDirCacheFlushWriteCacheServerRequest>(), false);
    std::string request;
    // A client that took the greeting sends the request; the answers follow.
    if (greetingAnswer == std::string("\x01\0\0\0" "1", 5) && requests.ReadLenStr(request)) {
      std::string requestId, entity;
      FUZZ_CHECK(gs::SplitMessage(request, requestId, entity) && requestId == id);
      answers.WriteStr(WithId(stream, id));
    }
    std::unique_ptr<gs::TResponse> response;
    if (client.WaitForResponse(id, response, 100)) FUZZ_CHECK(response != nullptr);
    // The client goes first; the listener is shared by every run, so the
    // server ends only close their connections.
  }
  return 0;
}
