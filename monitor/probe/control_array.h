// An array of child components addressed by index, whose elements are loaded and
// unloaded one by one, as a control's component arrays are: loading an element that
// exists and reaching one that does not are run-time errors.
//
// Ownership: the array owns its elements; unloading destroys one. REQUIRES: an element is
// not unloaded from inside one of its own event handlers.
//
// Thread safety: the owner's thread only.
#ifndef MONITOR_PROBE_CONTROL_ARRAY_H_
#define MONITOR_PROBE_CONTROL_ARRAY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/base/variant.h"

namespace monitor {

template <typename T>
class ControlArray {
 public:
  // Indices 0 to size - 1 may be loaded; none is at first.
  explicit ControlArray(int16_t size) : items_(static_cast<size_t>(size)) {}

  int16_t Size() const { return static_cast<int16_t>(items_.size()); }
  // Makes indices up to size - 1 loadable; an array never shrinks, so what is loaded stays.
  void Grow(int16_t size) {
    if (size > Size()) items_.resize(static_cast<size_t>(size));
  }
  bool IsLoaded(int16_t index) const { return InRange(index) && items_[At(index)] != nullptr; }

  // Loads element `index` with what `make` returns. Raises "Object already loaded" (360)
  // when it is loaded, without calling `make`, and "Control array element does not exist"
  // (340) for an index outside the array.
  T& Load(int16_t index, const std::function<std::unique_ptr<T>()>& make) {
    if (!InRange(index)) platform::RaiseError(platform::kErrControlArrayElementMissing);
    if (items_[At(index)] != nullptr) {
      platform::RaiseError(platform::kErrControlArrayElementExists);
    }
    items_[At(index)] = make();
    return *items_[At(index)];
  }

  // Destroys element `index`. Raises 340 when it is not loaded.
  void Unload(int16_t index) { std::unique_ptr<T> gone = std::move(Slot(index)); }

  // Element `index`. Raises 340 when it is not loaded.
  T& operator()(int16_t index) { return *Slot(index); }

 private:
  bool InRange(int16_t index) const { return index >= 0 && index < Size(); }
  static size_t At(int16_t index) { return static_cast<size_t>(index); }
  std::unique_ptr<T>& Slot(int16_t index) {
    if (!IsLoaded(index)) platform::RaiseError(platform::kErrControlArrayElementMissing);
    return items_[At(index)];
  }

  std::vector<std::unique_ptr<T>> items_;
};

}  // namespace monitor

#endif  // MONITOR_PROBE_CONTROL_ARRAY_H_
