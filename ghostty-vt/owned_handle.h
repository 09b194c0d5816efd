// Sole ownership of one engine handle: a unique_ptr whose deleter is the handle's
// free call.
#pragma once

#include <memory>
#include <type_traits>

namespace korvik::ghostty {

template <auto Free>
struct FreeWith {
  template <class P>
  void operator()(P* p) const {
    if (p) Free(p);
  }
};

template <class Handle, auto Free>
using Owned = std::unique_ptr<std::remove_pointer_t<Handle>, FreeWith<Free>>;

}  // namespace korvik::ghostty
