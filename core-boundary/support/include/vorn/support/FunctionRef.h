// A non-owning reference to a callable, cheaper than std::function for
// visitor parameters that never outlive the call.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

namespace vorn {

template <typename Fn> class function_ref;

template <typename Ret, typename... Params> class function_ref<Ret(Params...)> {
public:
  function_ref() = default;
  template <typename Callable,
            typename = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<Callable>, function_ref>>>
  function_ref(Callable &&C)
      : Callback(&callFn<std::remove_reference_t<Callable>>),
        Target(reinterpret_cast<intptr_t>(&C)) {}

  Ret operator()(Params... Ps) const { return Callback(Target, std::forward<Params>(Ps)...); }
  explicit operator bool() const { return Callback != nullptr; }

private:
  template <typename Callable> static Ret callFn(intptr_t T, Params... Ps) {
    return (*reinterpret_cast<Callable *>(T))(std::forward<Params>(Ps)...);
  }
  Ret (*Callback)(intptr_t, Params...) = nullptr;
  intptr_t Target = 0;
};

} // namespace vorn
