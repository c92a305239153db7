// Where the seams of SEAMS.md say whether they are served: every setter of a
// seam (or, for a table of hooks assigned in place, its filler) notes the
// seam by the name SEAMS.md gives it, served or emptied. The plug-in suite
// holds the notes to SEAMS.md: a seam served but not listed, or listed as
// served by a built filler but left empty, fails it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace gs {

// name: a string literal. A name beyond the registry's room is not noted.
void NoteSeam(const char* name, bool served);

struct TSeamState {
  std::string Name;
  bool Served = false;
};
// Every seam noted so far, in the order first noted.
std::vector<TSeamState> NotedSeams();

inline constexpr size_t kMaxSeams = 128;

// The usual setter: stores the new value, notes whether it serves, gives
// the old value.
template <typename Slot, typename Value>
Value ServeSeam(Slot& slot, Value value, const char* name) {
  NoteSeam(name, value != nullptr);
  return slot.exchange(value);
}

}  // namespace gs
