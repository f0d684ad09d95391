// Standard output of the code under test, sent to a file while a capture is
// open.
#pragma once

#include <string>

namespace pellmorbus::testing {

class StdoutCapture {
 public:
  // From here on, standard output (descriptor 1) goes to path.
  explicit StdoutCapture(std::string path);
  // Puts standard output back if Finish was not called.
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Puts standard output back; what was written meanwhile.
  std::string Finish();

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace pellmorbus::testing
