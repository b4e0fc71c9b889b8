// Asio objects that need a descriptor (event loops, sockets, timers) and std::thread throw
// when the system has none left; no exception may cross a component. Catching(make) turns
// such a throw into the failure of that one operation.
#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace tavrin {

template <typename F>
auto Catching(F&& make) -> Result<std::invoke_result_t<F>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(make)();
      return {};
    } else {
      return std::forward<F>(make)();
    }
  } catch (const std::bad_alloc&) {
    return Fail(std::string("out of memory"));
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

}  // namespace tavrin
