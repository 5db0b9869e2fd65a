// An LLVM output stream over a C stdio stream that the caller owns, so that
// LLVM-based tools write to the tool thread's streams instead of fds 1 and 2.
#pragma once

#include <llvm/Support/raw_ostream.h>

#include <cstdio>

namespace fw::tools {

class ThreadStream final : public llvm::raw_ostream {
 public:
  explicit ThreadStream(FILE* file) : llvm::raw_ostream(/*unbuffered=*/true), file_(file) {}
  ~ThreadStream() override {
    flush();
    if (file_) std::fflush(file_);
  }
  bool has_colors() const override { return false; }
  bool is_displayed() const override { return false; }

 private:
  void write_impl(const char* data, size_t size) override {
    if (file_ && size) std::fwrite(data, 1, size, file_);
    pos_ += size;
  }
  uint64_t current_pos() const override { return pos_; }

  FILE* file_;
  uint64_t pos_ = 0;
};

}  // namespace fw::tools
