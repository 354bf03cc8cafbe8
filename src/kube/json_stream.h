// Cuts a byte stream into top-level JSON values, as watch events arrive: one object
// after another, split across reads at any byte.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace enactor::kube {

class JsonStreamSplitter {
 public:
  // Appends bytes and calls `emit` with the text of each value completed by them.
  // Bytes between values (blanks, line feeds) are skipped. Returns false as soon as
  // `emit` does.
  bool Feed(std::string_view chunk, const std::function<bool(std::string_view)>& emit);

  // Bytes of a value not yet complete.
  size_t pending() const { return buf_.size(); }

 private:
  std::string buf_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
};

}  // namespace enactor::kube
