/*
 * Sends commands to other services over named pipes and reads back one length-prefixed reply. The
 * Call functions put their arguments into slots and pass through CallServiceCommand, which either
 * answers in this process through a handler or writes a frame on a new or held pipe. Notices take
 * a separate route, with a fixed-size frame and a short integer reply. The unit also owns the
 * session lists, which exist only between InitializeServiceCommand and FinalizeServiceCommand.
 */
#include "net/ServiceCommand.h"

#include <array>
#include <atomic>

#include "Components/Lib/Base64.h"
#include "Components/Lib/RuntimeHooks.h"
#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/ServerSettings.h"

namespace gs {

namespace {

// Low byte first whatever the host's byte order: 0x0102 over 4 bytes goes out as 02 01 00 00.
void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutLE32(std::string& out, uint32_t v) { PutLE(out, v, 4); }

std::atomic<TControlCommandHandler> gControlHandler{nullptr};
std::array<TSessionList*, kSessionListCount>* gSessionLists = nullptr;

TServiceCommandArgs Args6(const std::string& A1, const std::string& A2, const std::string& A3, const std::string& A4,
                          const std::string& A5, const std::string& A6) {
  TServiceCommandArgs args;
  args.A[0] = A1;
  args.A[1] = A2;
  args.A[2] = A3;
  args.A[3] = A4;
  args.A[4] = A5;
  args.A[5] = A6;
  return args;
}

}  // namespace

void PipeCallHook() {}

// Empty slots are written too, so there are always seven separators and a slot keeps its position.
// Base64 text contains no ';', so the values themselves may.
std::string ServiceCommandPayload(const TServiceCommandArgs& Args) {
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i) out += ';';
    out += Base64EncodeStr(Args.A[i]);
  }
  return out;
}

bool DecodeServiceCommandPayload(const std::string& Payload, std::vector<std::string>& Args) {
  Args.clear();
  size_t from = 0;
  for (;;) {
    const size_t end = Payload.find(';', from);
    const std::string field = Payload.substr(from, end == std::string::npos ? std::string::npos : end - from);
    std::string value = Base64DecodeStr(field);
    // Encoding the value again must give the same text, which rejects stray characters that a
    // lenient decoder would skip. On failure Args keeps the fields decoded so far, so callers must
    // look at the result first.
    if (Base64EncodeStr(value) != field) return false;
    Args.push_back(std::move(value));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return Args.size() == std::size(TServiceCommandArgs().A);
}

std::string ServiceCommandFrame(int32_t Command, const TServiceCommandArgs& Args, bool Raw) {
  const std::string payload = Raw ? Args.A[0] : ServiceCommandPayload(Args);
  std::string frame;
  PutLE32(frame, static_cast<uint32_t>(Command));
  // The second word is the payload size plus 4: a 10-byte payload is announced as 14, and the
  // whole frame takes 18 bytes.
  PutLE32(frame, static_cast<uint32_t>(payload.size() + 4));
  return frame + payload;
}

bool CallServiceCommand(uint8_t Service, int32_t Command, std::string& Reply, const TServiceCommandArgs& Args,
                        std::unique_ptr<TPipeClient>* PipeHolder, uint32_t Timeout, bool* PipeError, bool Raw,
                        const TServiceCommandHandler& Handler) {
  Reply.clear();
  // Set ahead of the connection attempt, so the early return on a failed connect already reports a
  // pipe error.
  if (PipeError) *PipeError = true;
  // When the target is the service running here, the handler gets the encoded payload without the
  // frame header and no pipe is opened.
  if (Handler && ServerSettings().CurrentServiceType == Service) {
    Handler(ServiceCommandPayload(Args), Reply);
    return true;
  }
  PipeCallHook();
  std::unique_ptr<TPipeClient> own;
  TPipeClient* pipe = PipeHolder && *PipeHolder ? PipeHolder->get() : nullptr;
  if (!pipe) {
    own = std::make_unique<TPipeClient>(RuntimeHooks().ServiceTypeName(Service, false, false), Timeout);
    pipe = own.get();
    // Only a connected pipe moves into the holder; a failed one stays in own and is freed on
    // return. The raw pointer stays valid because the move passes on ownership, not the object.
    if (PipeHolder && own->Success) *PipeHolder = std::move(own);
  }
  if (!pipe->Success) return false;
  TPipeError err = piperrUnknown;
  // The reply is read only after the whole frame was written. Both calls store their outcome in
  // err, so it describes the last one that ran.
  bool ok = pipe->WriteStr(ServiceCommandFrame(Command, Args, Raw), &err) && pipe->ReadLenStr(Reply, &err);
  if (!ok) {
    Reply.clear();
    // The stream may stop mid-frame, or a late reply still be on its way:
    // a held connection that failed must not carry the next call.
    if (PipeHolder && PipeHolder->get() == pipe) PipeHolder->reset();
  }
  if (PipeError) *PipeError = err != piperrNone;
  return ok;
}

// Always 36 bytes: three 4-byte words, then three 8-byte ones, with zeros in the third and last
// places.
std::string NoticeFrame(bool WaitReply, uint32_t Msg, uint64_t WParam, uint64_t LParam) {
  std::string frame;
  PutLE32(frame, static_cast<uint32_t>(WaitReply ? kNoticeWithReply : kNotice));
  PutLE32(frame, Msg);
  PutLE32(frame, 0);
  PutLE(frame, WParam, 8);
  PutLE(frame, LParam, 8);
  PutLE(frame, 0, 8);
  return frame;
}

int32_t NotifyServiceOverPipe(uint8_t Service, uint32_t Msg, uint64_t WParam, uint64_t LParam, bool WaitReply,
                              uint32_t Timeout) {
  PipeCallHook();
  TPipeClient pipe(RuntimeHooks().ServiceTypeName(Service, false, false), Timeout);
  if (!pipe.Success) return 0;
  // Without WaitReply, 1 means only that the frame was written, not that the service acted on it.
  int32_t result = pipe.WriteStr(NoticeFrame(WaitReply, Msg, WParam, LParam)) ? 1 : 0;
  if (!WaitReply) return result;
  // Cleared so that a failed read, or a reply under 4 bytes, gives 0 instead of the write's 1. A
  // caller cannot tell that from a service that answered 0.
  result = 0;
  std::string reply;
  // Takes what a single read delivers, without waiting for the buffer to fill; bytes 05 00 00 00
  // give 5.
  if (pipe.ReadStr(reply, kNoticeReplyMax, false) && reply.size() >= 4) {
    const auto* b = reinterpret_cast<const uint8_t*>(reply.data());
    result = static_cast<int32_t>(b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24));
  }
  return result;
}

void SetControlCommandHandler(TControlCommandHandler Handler) {
  NoteSeam("SetControlCommandHandler", Handler != nullptr);
  // Atomic, so a handler can be installed or removed while other threads make control calls.
  gControlHandler.store(Handler);
}
TControlCommandHandler ControlCommandHandler() { return gControlHandler.load(); }

bool CallGroupWareCommand(std::string& Reply, const std::string& Name, const std::string& A1, const std::string& A2,
                          const std::string& A3, const std::string& A4, const std::string& A5, uint32_t Timeout,
                          bool* PipeError) {
  return CallServiceCommand(kServiceCalendar, kGroupWareCommand, Reply, Args6(Name, A1, A2, A3, A4, A5), nullptr,
                            Timeout, PipeError, false, nullptr);
}

bool CallGroupWareCommandOnPipe(std::unique_ptr<TPipeClient>& Pipe, std::string& Reply, const std::string& Name,
                                const std::string& A1, const std::string& A2, const std::string& A3,
                                const std::string& A4, const std::string& A5, uint32_t Timeout, bool* PipeError) {
  // Passing the holder keeps the connection open for the next call; after a failed exchange Pipe
  // is empty and the next call connects anew.
  return CallServiceCommand(kServiceCalendar, kGroupWareCommand, Reply, Args6(Name, A1, A2, A3, A4, A5), &Pipe,
                            Timeout, PipeError, false, nullptr);
}

bool CallIMCommand(std::string& Reply, const std::string& A1, const std::string& A2, const std::string& A3,
                   const std::string& A4, const std::string& A5, uint32_t Timeout, bool* PipeError) {
  // A1 lands in the first slot here, where the groupware calls put Name, and the sixth slot is
  // empty.
  return CallServiceCommand(kServiceIM, kIMCommand, Reply, Args6(A1, A2, A3, A4, A5, std::string()), nullptr, Timeout,
                            PipeError, false, nullptr);
}

bool CallIMLoginCommand(std::string& Reply, const std::string& A1, const std::string& A2, const std::string& A3,
                        const std::string& A4, const std::string& A5, uint32_t Timeout, bool* PipeError) {
  return CallIMCommand(Reply, A1, A2, A3, A4, A5, Timeout, PipeError);
}

bool CallControlCommand(std::string& Reply, const TServiceCommandArgs& Args, uint32_t Timeout, bool* PipeError,
                        bool InProcess) {
  // Read once, so the test and the wrapping below see the same pointer. With none, the empty
  // handler sends the call over the pipe.
  const TControlCommandHandler handler = InProcess ? ControlCommandHandler() : nullptr;
  return CallServiceCommand(kServiceControl, kControlCommand, Reply, Args, nullptr, Timeout, PipeError, false,
                            handler ? TServiceCommandHandler(handler) : TServiceCommandHandler());
}

// Null outside the units' lifetime or for a Kind out of range, so callers must check. The list
// stays owned here.
TSessionList* SessionLists(size_t Kind) {
  return gSessionLists && Kind < kSessionListCount ? (*gSessionLists)[Kind] : nullptr;
}

void InitializeServiceCommand() {
  // A repeated call keeps the existing lists, and pointers already handed out stay valid.
  if (gSessionLists) return;
  gSessionLists = new std::array<TSessionList*, kSessionListCount>();
  for (auto& list : *gSessionLists) list = new TSessionList();
}

void FinalizeServiceCommand() {
  if (!gSessionLists) return;
  for (auto& list : *gSessionLists) delete list;  // its entries with it
  delete gSessionLists;
  // Makes SessionLists return null from here on and lets a later InitializeServiceCommand build
  // new lists.
  gSessionLists = nullptr;
}

}  // namespace gs
