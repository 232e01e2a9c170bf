#pragma once

#include <functional>

#include "shell/context.hpp"
#include "shell/resources.hpp"

namespace shell {

// The shell's services as command groups see them.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual const AppContext& context() const = 0;
  virtual ResourceTable& resources() = 0;
  // Runs `task` on the main thread's loop; callable from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;
  virtual void post_to_worker(std::function<void()> task) = 0;
};

}  // namespace shell
