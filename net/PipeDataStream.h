// The command stream that the pipe servers use on an accepted pipe: the pipe
// operations behind one abstract stream, so a conversation does not depend
// on the transport.
#pragma once

#include "net/PipeObjs.h"

namespace gs {

class TCommandDataStream {
public:
  virtual ~TCommandDataStream() = default;
  virtual bool Write(const void* Buffer, uint32_t Size, uint32_t& BytesWritten, TPipeError* PipeError) = 0;
  virtual bool ReadStr(std::string& S, uint32_t MaxLen, bool FullBuffer, TPipeError* PipeError) = 0;
  virtual bool ReadLenStr(std::string& S, TPipeError* PipeError) = 0;
  virtual bool WriteLenStr(const std::string& S, TPipeError* PipeError) = 0;
  virtual bool IsAlive() = 0;
};

class TPipeDataStream : public TCommandDataStream {
public:
  explicit TPipeDataStream(TPipe& Pipe_) : Pipe(Pipe_) {}
  bool Write(const void* Buffer, uint32_t Size, uint32_t& BytesWritten, TPipeError* PipeError) override {
    return Pipe.Write(Buffer, Size, BytesWritten, PipeError);
  }
  bool ReadStr(std::string& S, uint32_t MaxLen, bool FullBuffer, TPipeError* PipeError) override {
    return Pipe.ReadStr(S, MaxLen, FullBuffer, PipeError);
  }
  bool ReadLenStr(std::string& S, TPipeError* PipeError) override { return Pipe.ReadLenStr(S, PipeError); }
  bool WriteLenStr(const std::string& S, TPipeError* PipeError) override { return Pipe.WriteLenStr(S, PipeError); }
  bool IsAlive() override { return Pipe.IsAlive(); }

private:
  TPipe& Pipe;  // not owned
};

}  // namespace gs
