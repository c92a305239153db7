// A mutex named across the processes of this machine, as the service
// processes share them: over a lock file in the run-time folder, held with
// flock(2) while a thread of this process owns the mutex.
//
// Ownership belongs to a thread, as with a named mutex: the owning thread may
// take it again (nested), also through another TProcessMutex object of the
// same name, since every object of one name in a process shares one state. A
// thread that ends while owning it abandons it: the next thread to lock takes
// it over. A process that dies gives it up with its descriptor.
//
// Names: a leading "Global\" or "Local\" is dropped (the service processes
// share one namespace); every byte outside [A-Za-z0-9_-] and a leading "." is
// written as %XX, so distinct names never share a lock file. An empty name
// makes a mutex private to its object.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

struct TProcessMutexState;

class TProcessMutex {
public:
  explicit TProcessMutex(const std::string& name);
  ~TProcessMutex();
  TProcessMutex(const TProcessMutex&) = delete;
  TProcessMutex& operator=(const TProcessMutex&) = delete;

  // False when the lock file could not be made; Lock and Unlock then do nothing.
  bool IsValid() const { return FState != nullptr; }
  // Waits without time-out.
  void Lock();
  // False (and nothing changes) when the calling thread does not own it.
  bool Unlock();
  // The lock file's descriptor, -1 when invalid or private.
  int Descriptor() const;

  // The lock file a name stands for; empty when the name cannot have one
  // (too long for a file name).
  static std::string LockFilePath(const std::string& name);

private:
  TProcessMutexState* FState = nullptr;
};

}  // namespace gs
