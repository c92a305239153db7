// The one binding of the iconv library: every charset conversion of the
// system (the foundation's IconvConvert, the XML parser through it, the file
// layer's code-page paths) goes through here. The library is loaded by name
// through the run-time loader, the first of IconvLibraryNames that loads,
// and bound once; each thread keeps descriptors for its recent charset pairs,
// so a short conversion does not pay for opening one.
#pragma once

#include <cstddef>
#include <string>

namespace gs {

// The libraries tried, in order (a null-terminated list). On Linux iconv is
// part of the C library; tests point this elsewhere to see a failed load.
extern const char* const* IconvLibraryNames;

// True when the library is bound (binding it on the first call that finds it
// unbound; a failed attempt is tried again by the next call).
bool LoadCharsetLibrary();
// Forgets the binding, so that the next load binds IconvLibraryNames again.
// The library itself stays loaded: descriptors cached by running threads
// still close through it.
void UnloadCharsetLibrary();

// A conversion descriptor for one charset pair (names as iconv takes them),
// lent by the calling thread's cache of recent pairs, or opened. In the
// initial state; reset and handed back to the cache when the object goes.
class TCharsetConversion {
public:
  enum TState { csNoLibrary, csNoConversion, csReady };

  TCharsetConversion(const std::string& toCharset, const std::string& fromCharset);
  ~TCharsetConversion();
  TCharsetConversion(const TCharsetConversion&) = delete;
  TCharsetConversion& operator=(const TCharsetConversion&) = delete;

  TState State() const { return FState; }
  bool Ok() const { return FState == csReady; }
  // One iconv call on the descriptor: (size_t)-1 with errno on failure.
  // Only when Ok().
  size_t Convert(char** in, size_t* inLeft, char** out, size_t* outLeft);
  // Converts as much as it can into out, growing it; False at a byte that
  // does not convert (EILSEQ) or a sequence cut by the end (EINVAL), with
  // in/inLeft at that byte and errno set.
  bool ConvertAppend(char*& in, size_t& inLeft, std::string& out);

private:
  TState FState = csNoLibrary;
  void* FDescriptor = nullptr;
  const void* FApi = nullptr;
  int FSlot = -1;  // index in the thread's cache, -1 for a descriptor of its own
};

}  // namespace gs
