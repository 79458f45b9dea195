// Catches what is written to file descriptor 2 through a pipe that a thread
// drains, so writers never block and every byte arrives as written (unlike a
// file, a pipe shows how the writes were cut only by what they contain).
#pragma once

#include <string>
#include <thread>

namespace test {

class StderrPipe {
 public:
  StderrPipe();   // from now on, fd 2 is the pipe
  ~StderrPipe();  // gives fd 2 back when finish() was not called
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // Gives fd 2 back and answers everything written meanwhile.
  std::string finish();

 private:
  int saved_ = -1;
  int read_end_ = -1;
  std::string caught_;
  std::thread reader_;
};

}  // namespace test
