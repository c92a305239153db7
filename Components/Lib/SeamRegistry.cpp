/*
 * Keeps a fixed table of seam names and served flags under one lock; a repeated note updates its
 * entry in place, so the first-noted order holds.
 */
#include "Components/Lib/SeamRegistry.h"

#include <cstring>
#include <mutex>

namespace gs {

namespace {

struct TNote {
  // Not copied: the text must outlive the table.
  const char* Name;
  bool Served;
};

constinit std::mutex gLock;
constinit TNote gNotes[kMaxSeams] = {};
constinit size_t gCount = 0;

}  // namespace

void NoteSeam(const char* name, bool served) {
  std::lock_guard<std::mutex> guard(gLock);
  for (size_t i = 0; i < gCount; ++i) {
    // Compares the text, as equal literals may have different addresses.
    if (std::strcmp(gNotes[i].Name, name) == 0) {
      gNotes[i].Served = served;
      return;
    }
  }
  if (gCount < kMaxSeams) gNotes[gCount++] = {name, served};
}

std::vector<TSeamState> NotedSeams() {
  std::lock_guard<std::mutex> guard(gLock);
  std::vector<TSeamState> notes;
  for (size_t i = 0; i < gCount; ++i) notes.push_back({gNotes[i].Name, gNotes[i].Served});
  return notes;
}

}  // namespace gs
