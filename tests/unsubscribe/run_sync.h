// Runs a coroutine on the runtime and waits for its result.
#pragma once
#include "platform/runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <fstream>
#include <sstream>
#include <string>

template <class T>
T run_sync(asio::awaitable<T> task) {
  auto fut = asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future);
  return fut.get();
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
