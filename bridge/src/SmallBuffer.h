// A growable array of trivially copyable values that keeps its first N
// elements inline, so that the common small case needs no heap memory.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

namespace vorn::bridge {

template <typename T, size_t N> class SmallBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "elements are copied as bytes");

public:
  SmallBuffer() = default;
  explicit SmallBuffer(std::span<const T> Values) { append(Values); }

  void push_back(const T &Value) {
    if (Heap.empty()) {
      if (Size < N) {
        std::memcpy(Inline + Size * sizeof(T), &Value, sizeof(T));
        ++Size;
        return;
      }
      // Moving to the heap: the inline elements go first.
      Heap.reserve(2 * N);
      Heap.insert(Heap.end(), inlineData(), inlineData() + Size);
    }
    Heap.push_back(Value);
    ++Size;
  }

  void append(std::span<const T> Values) {
    if (Heap.empty() && Size + Values.size() > N) {
      Heap.reserve(Size + Values.size());
      Heap.insert(Heap.end(), inlineData(), inlineData() + Size);
    }
    if (!Heap.empty() || Size + Values.size() > N) {
      Heap.insert(Heap.end(), Values.begin(), Values.end());
    } else if (!Values.empty()) {
      std::memcpy(Inline + Size * sizeof(T), Values.data(), Values.size() * sizeof(T));
    }
    Size += Values.size();
  }

  const T *data() const { return Heap.empty() ? inlineData() : Heap.data(); }
  size_t size() const { return Size; }
  bool empty() const { return Size == 0; }
  const T &operator[](size_t I) const { return data()[I]; }
  std::span<const T> span() const { return {data(), Size}; }

private:
  const T *inlineData() const { return std::launder(reinterpret_cast<const T *>(Inline)); }

  // Copies of the buffer (tasks capture one by value) copy these bytes, so
  // they start zeroed rather than indeterminate.
  alignas(T) unsigned char Inline[N * sizeof(T)] = {};
  std::vector<T> Heap;
  size_t Size = 0;
};

} // namespace vorn::bridge
