// A command to another service process over its command pipe: eight text
// arguments out, one text reply back. A command for the caller's own service
// goes to an in-process handler instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/PipeObjs.h"

namespace gs {

// Arguments (the normal-mode payload) in, reply out.
using TServiceCommandHandler = std::function<void(const std::string& Arguments, std::string& Reply)>;

struct TServiceCommandArgs {
  std::string A[8];
};

// Normal mode: the eight arguments in Base64, joined by ";".
std::string ServiceCommandPayload(const TServiceCommandArgs& Args);
// Command number, length (payload + 4), payload; raw mode sends A1 as it is.
std::string ServiceCommandFrame(int32_t Command, const TServiceCommandArgs& Args, bool Raw);

// True when a reply came. PipeHolder (may be null) keeps a connection for
// later calls: used when it holds one, else given the new one. PipeError (may
// be null) starts True and then tells whether the pipe failed.
bool CallServiceCommand(uint8_t Service, int32_t Command, std::string& Reply, const TServiceCommandArgs& Args,
                        std::unique_ptr<TPipeClient>* PipeHolder, uint32_t Timeout, bool* PipeError, bool Raw,
                        const TServiceCommandHandler& Handler);

}  // namespace gs
