// Messages between the service processes. The input is what a peer sends on a
// pipe: it is read back as length-prefixed frames over a real Unix socket,
// and each frame (and the whole input) is split into "<id>_<entity>" and
// decoded. The block reader's buffer, fed the same bytes in pieces, must give
// the same frames. Anything malformed must be refused without crashing, frames never
// exceed the bound nor the bytes sent, and whatever decodes must encode again
// to a stable form.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "net/FastServiceCommunication.h"
#include "net/PipeObjs.h"
#include "platform/RuntimeFolder.h"
#include "platform/ServiceControl.h"

namespace {

constexpr const char* kPipe = "fuzzpipe";

void CheckMessage(const std::string& message) {
  std::string id, entityData;
  if (gs::SplitMessage(message, id, entityData)) {
    FUZZ_CHECK(id.find('_') == std::string::npos);
    FUZZ_CHECK(id + "_" + entityData == message);
  }
  const std::string* candidates[] = {&message, &entityData};
  for (const std::string* candidate : candidates) {
    auto entity = gs::TClassSerializer::UnSerialize(*candidate);
    if (!entity) continue;
    const std::string encoded = gs::TClassSerializer::Serialize(*entity);
    auto again = gs::TClassSerializer::UnSerialize(encoded);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(gs::TClassSerializer::Serialize(*again) == encoded);
    (void)entity->LogExport();
  }
}

gs::TPipeServer& Server() {
  static gs::TPipeServer* server = [] {
    gs::SetRuntimeFolder(gs::fuzz::ScratchFolder());
    return new gs::TPipeServer(kPipe, 0);
  }();
  return *server;
}

// The frames a pipe reader takes from these bytes.
std::vector<std::string> ReadFrames(const std::string& bytes) {
  gs::TPipeServer& server = Server();
  sockaddr_un addr {};
  FUZZ_CHECK(gs::ServiceSocketAddress(kPipe, addr));
  const int raw = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(connect(raw, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0);
  FUZZ_CHECK(server.Connect());
  FUZZ_CHECK(send(raw, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()));
  shutdown(raw, SHUT_WR);
  std::vector<std::string> frames;
  std::string frame;
  size_t consumed = 0;
  while (server.ReadLenStr(frame)) {
    consumed += 4 + frame.size();
    FUZZ_CHECK(frame.size() <= static_cast<size_t>(gs::kMaxPipeFrame));
    FUZZ_CHECK(consumed <= bytes.size());
    frames.push_back(frame);
  }
  close(raw);
  return frames;
}

std::vector<std::string> BufferFrames(const std::string& bytes) {
  gs::TLenStrBuffer buffer;
  std::vector<std::string> frames;
  std::string frame;
  const size_t piece = 1 + bytes.size() % 7;
  gs::TLenStrBuffer::TNext next = gs::TLenStrBuffer::TNext::More;
  for (size_t at = 0; at < bytes.size() && next != gs::TLenStrBuffer::TNext::Bad; at += piece) {
    buffer.Append(bytes.data() + at, std::min(piece, bytes.size() - at));
    while ((next = buffer.Next(frame)) == gs::TLenStrBuffer::TNext::Frame) frames.push_back(frame);
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // stays within one socket buffer
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckMessage(input);
  const std::vector<std::string> frames = ReadFrames(input);
  FUZZ_CHECK(BufferFrames(input) == frames);
  for (const std::string& frame : frames) CheckMessage(frame);
  return 0;
}
