/*
 * Scans byte by byte, tracking nesting depth and strings, and emits a value when its outermost
 * bracket closes; the state lives in members, so chunks may break anywhere.
 */
#include "kube/json_stream.h"

namespace enactor::kube {

bool JsonStreamSplitter::Feed(std::string_view chunk, const std::function<bool(std::string_view)>& emit) {
  for (char c : chunk) {
    if (depth_ == 0 && !in_string_) {
      if (c != '{' && c != '[') continue;  // only objects and arrays are values here
      buf_.clear();
    }
    buf_.push_back(c);
    // Brackets inside strings must not count, and an escaped quote does not end one.
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      bool go_on = emit(buf_);
      buf_.clear();
      if (!go_on) return false;
    }
  }
  return true;
}

}  // namespace enactor::kube
