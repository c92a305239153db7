// An IM module library for the module suite. ModuleInit keeps the callback
// and answers 0, or 7 when its parameter text asks for "fail=1"; ModuleXML
// hands its arguments back through the callback on a thread of its own and
// answers what the callback gave; ModuleDone forgets the callback.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {
using TCallBack = uintptr_t (*)(const char*, const char*, void*, const char*, uint8_t);
std::atomic<TCallBack> gCallBack{nullptr};
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t ModuleInit(const char*, const char* Params, TCallBack CallBack) {
  if (Params && std::strstr(Params, "&fail=1")) return 7;
  gCallBack.store(CallBack);
  return 0;
}

__attribute__((visibility("default"))) int32_t ModuleDone(const char*) {
  gCallBack.store(nullptr);
  return 0;
}

__attribute__((visibility("default"))) int32_t ModuleXML(const char* MID, const char* JID, void* SID,
                                                         const char* Data, uint8_t Command) {
  const TCallBack callBack = gCallBack.load();
  if (!callBack) return -1;
  uintptr_t result = 0;
  std::thread worker([&] { result = callBack(MID, JID, SID, Data, Command); });
  worker.join();
  return static_cast<int32_t>(result);
}

}  // extern "C"
