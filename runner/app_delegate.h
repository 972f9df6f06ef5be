// The application delegate: keeps the application running without windows,
// and passes untitled-file requests to the core library once launched.
#pragma once

namespace runner {

class AppDelegate {
 public:
  // Closing the last window does not quit.
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
  // Calls the core library's handler once launching has finished; true always.
  bool applicationShouldOpenUntitledFile();
  // Marks the application launched and brings it to the front.
  void applicationDidFinishLaunching();

  bool launched = false;
};

}  // namespace runner
