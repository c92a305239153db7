#include "net/ServiceCommand.h"

#include "Components/Lib/Base64.h"
#include "Components/Lib/RuntimeHooks.h"

namespace gs {

namespace {
void PutLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace

std::string ServiceCommandPayload(const TServiceCommandArgs& Args) {
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i) out += ';';
    out += Base64EncodeStr(Args.A[i]);
  }
  return out;
}

std::string ServiceCommandFrame(int32_t Command, const TServiceCommandArgs& Args, bool Raw) {
  const std::string payload = Raw ? Args.A[0] : ServiceCommandPayload(Args);
  std::string frame;
  PutLE32(frame, static_cast<uint32_t>(Command));
  PutLE32(frame, static_cast<uint32_t>(payload.size() + 4));
  return frame + payload;
}

bool CallServiceCommand(uint8_t Service, int32_t Command, std::string& Reply, const TServiceCommandArgs& Args,
                        std::unique_ptr<TPipeClient>* PipeHolder, uint32_t Timeout, bool* PipeError, bool Raw,
                        const TServiceCommandHandler& Handler) {
  Reply.clear();
  if (PipeError) *PipeError = true;
  if (Handler && RuntimeHooks().CurrentServiceType() == Service) {
    Handler(ServiceCommandPayload(Args), Reply);
    return true;
  }
  std::unique_ptr<TPipeClient> own;
  TPipeClient* pipe = PipeHolder && *PipeHolder ? PipeHolder->get() : nullptr;
  if (!pipe) {
    own = std::make_unique<TPipeClient>(RuntimeHooks().ServiceTypeName(Service, false, false), Timeout);
    pipe = own.get();
    if (PipeHolder && own->Success) *PipeHolder = std::move(own);
  }
  if (!pipe->Success) return false;
  TPipeError err = piperrUnknown;
  bool ok = pipe->WriteStr(ServiceCommandFrame(Command, Args, Raw), &err) && pipe->ReadLenStr(Reply, &err);
  if (!ok) Reply.clear();
  if (PipeError) *PipeError = err != piperrNone;
  return ok;
}

}  // namespace gs
