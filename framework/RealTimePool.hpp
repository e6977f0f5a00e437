#pragma once
// Objects in the server's real-time memory pool (fRTAlloc / fRTFree), owned
// by a unique pointer whose deleter destroys the object and returns the
// memory. Release the pointer to hand the object to an asynchronous command;
// its clean-up stage takes ownership back with adoptFromPool.
#include "framework/ServerInterface.hpp"

#include <memory>
#include <new>
#include <utility>

namespace veltra::client {

struct PoolDeleter {
  World* world = nullptr;
  template <class T>
  void operator()(T* object) const {
    object->~T();
    hostTable(world)->fRTFree(world, object);
  }
};

template <class T>
using PoolPtr = std::unique_ptr<T, PoolDeleter>;

// Null when the pool is exhausted.
template <class T, class... Args>
PoolPtr<T> makeInPool(World* world, Args&&... args) {
  void* memory = hostTable(world)->fRTAlloc(world, sizeof(T));
  if (!memory) return PoolPtr<T>(nullptr, PoolDeleter{world});
  try {
    return PoolPtr<T>(new (memory) T(std::forward<Args>(args)...), PoolDeleter{world});
  } catch (...) {
    hostTable(world)->fRTFree(world, memory);
    throw;
  }
}

template <class T>
PoolPtr<T> adoptFromPool(World* world, void* object) {
  return PoolPtr<T>(static_cast<T*>(object), PoolDeleter{world});
}

} // namespace veltra::client
