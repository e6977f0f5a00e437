#pragma once
// A non-owning reference to a callable: two pointers, no allocation, valid
// only while the referenced callable lives (pass it down a call, never keep it).
#include <memory>
#include <type_traits>
#include <utility>

namespace veltra::client {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f) // NOLINT: implicit on purpose, like a function pointer
      : mObject(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        mCall([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return mCall(mObject, std::forward<Args>(args)...); }

private:
  void* mObject = nullptr;
  R (*mCall)(void*, Args...) = nullptr;
};

} // namespace veltra::client
