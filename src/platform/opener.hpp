#pragma once
// Showing a path in the user's file browser (the FileManager1 D-Bus interface, else xdg-open on
// the folder that holds the path), and opening an address with the user's default application.
#include <memory>
#include <string>

#include "core/environment.hpp"
#include "core/status.hpp"

namespace velmo::platform {

class ProcessRunner;

class Opener {
 public:
  virtual ~Opener() = default;
  // Asks the file browser to show `path` (selected where the browser can). Does not wait for the
  // browser. Fails with the system's error text when nothing could be asked; a path with a NUL is
  // refused before anything is asked (the browser would be shown the text before the NUL).
  core::Status reveal(const std::string& path);
  // Opens `uri` with the default application for it (a web address in the default browser).
  // Does not wait for that application. Fails with the system's text ("no handler" when it has
  // none).
  virtual core::Status open_uri(const std::string& uri) = 0;

 protected:
  virtual core::Status show(const std::string& path) = 0;
};

// D-Bus FileManager1 on the session bus the environment names, else xdg-open through `runner`.
std::shared_ptr<Opener> make_desktop_opener(std::shared_ptr<core::Environment> env, std::shared_ptr<ProcessRunner> runner);

}  // namespace velmo::platform
