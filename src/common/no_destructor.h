// Storage for an object that is built once and never destroyed: the one form of every process-wide
// object (registries, tables, loggers, class descriptors) that threads may still use while the
// process exits, so that no destructor runs under them. Building one is as thread-safe as T's
// constructor (a function-local static is built once); using one is as thread-safe as T.
#pragma once

#include <new>
#include <utility>

namespace trel {

// Use as a function-local static: `static NoDestructor<Table> table; return *table;`.
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  // A declaration reads as its class. Only the address is taken, so another translation unit may
  // name the class while statics are still being initialised.
  operator const T&() const { return *reinterpret_cast<const T*>(storage_); }  // NOLINT

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace trel
