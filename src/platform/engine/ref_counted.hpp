// Reference counting for the engine's own C objects. A holder is a C++ struct whose first
// member is the C struct (so the two share one address) and which has an atomic
// `references` count; the last release deletes the holder.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "platform/engine/engine.h"

namespace engine {

template <class Holder>
struct RefCounting {
  static Holder* of(cef_base_ref_counted_t* base) { return reinterpret_cast<Holder*>(base); }

  static void add_ref(cef_base_ref_counted_t* base) {
    of(base)->references.fetch_add(1, std::memory_order_relaxed);
  }
  static int release(cef_base_ref_counted_t* base) {
    Holder* holder = of(base);
    if (holder->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return 0;
    delete holder;
    return 1;
  }
  static int has_one_ref(cef_base_ref_counted_t* base) {
    return of(base)->references.load(std::memory_order_acquire) == 1 ? 1 : 0;
  }
  static int has_at_least_one_ref(cef_base_ref_counted_t* base) {
    return of(base)->references.load(std::memory_order_acquire) >= 1 ? 1 : 0;
  }

  // Fills the base of a new holder's C struct of `size` bytes, with one reference.
  static void install(Holder& holder, cef_base_ref_counted_t& base, size_t size) {
    static_assert(std::is_standard_layout_v<Holder>);
    holder.references.store(1, std::memory_order_relaxed);
    base.size = size;
    base.add_ref = add_ref;
    base.release = release;
    base.has_one_ref = has_one_ref;
    base.has_at_least_one_ref = has_at_least_one_ref;
  }
};

}  // namespace engine
