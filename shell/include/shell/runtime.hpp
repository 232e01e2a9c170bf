#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/app_context.hpp"
#include "shell/folders.hpp"

namespace shell {

// The shell's services as command groups see them.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual const AppContext& context() const = 0;
  // Runs `task` on the main thread's loop; callable from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;
  virtual void post_to_worker(std::function<void()> task) = 0;

  // The full path of a base folder; nullopt where the platform has none.
  virtual std::optional<std::filesystem::path> base_dir(BaseDir dir) const = 0;
  // Facts about a window as the platform reports them (title, sizes,
  // positions, states, monitors); nullopt for a window that does not exist.
  // Main thread only.
  virtual std::optional<Json> window_state(const std::string& window_label) const = 0;
  // Runs `script` in the page of a window, if there is one. Main thread only.
  virtual void evaluate_script(const std::string& window_label, const std::string& script) = 0;
};

}  // namespace shell
