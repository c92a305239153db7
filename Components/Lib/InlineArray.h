// A growable array of plain values that keeps up to N of them in itself and
// moves to the heap only past that: scratch lists and stacks of the usual
// size cost no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

namespace gs {

template <class T, size_t N>
class TInlineArray {
  static_assert(std::is_trivially_copyable_v<T>);

public:
  TInlineArray() = default;
  explicit TInlineArray(size_t size) { resize(size); }

  size_t size() const { return FSize; }
  bool empty() const { return FSize == 0; }
  T* data() { return FOnHeap ? FHeap.data() : FRoom.data(); }
  const T* data() const { return FOnHeap ? FHeap.data() : FRoom.data(); }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& back() { return data()[FSize - 1]; }

  // Keeps the first min(size, n) values; values added by growing are
  // unspecified until written. Once on the heap the array stays there.
  void resize(size_t n) {
    if (!FOnHeap && n > N) {
      FHeap.assign(FRoom.begin(), FRoom.begin() + FSize);
      FOnHeap = true;
    }
    if (FOnHeap) FHeap.resize(n);
    FSize = n;
  }
  void push_back(const T& value) {
    resize(FSize + 1);
    back() = value;
  }
  void append(const T* values, size_t count) {
    const size_t at = FSize;
    resize(at + count);
    if (count != 0) std::memcpy(data() + at, values, count * sizeof(T));
  }

private:
  std::array<T, N> FRoom;
  std::vector<T> FHeap;
  size_t FSize = 0;
  bool FOnHeap = false;
};

}  // namespace gs
