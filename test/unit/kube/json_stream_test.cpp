/*
 * Checks that a splitter fed a stream of concatenated JSON values hands each complete value to a
 * callback, wherever the stream is cut. One test feeds the same four watch events in every chunk
 * size; the other covers a callback that stops early and a value that never ends.
 */
#include "kube/json_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace enactor::kube {
namespace {

// Watch events with braces, brackets, quotes and escapes inside strings.
const std::string kStream =
    "{\"type\":\"ADDED\",\"object\":{\"data\":{\"k\":\"} { ] [\"}}}\n"
    "{\"type\":\"MODIFIED\",\"object\":{\"data\":{\"q\":\"a \\\"quoted\\\" \\\\ }\"}}}\n"
    "  {\"type\":\"BOOKMARK\",\"object\":{\"metadata\":{\"resourceVersion\":\"7\"}}}"
    "{\"type\":\"DELETED\",\"object\":{\"list\":[1,[2,{\"x\":\"]\"}]]}}\n";

std::vector<std::string> Types(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(nlohmann::json::parse(v).at("type"));
  return out;
}

TEST(JsonStreamSplitter, ValuesSurviveAnySplitOfTheStream) {
  const std::vector<std::string> want = {"ADDED", "MODIFIED", "BOOKMARK", "DELETED"};
  // Size 1 cuts inside every string and escape, and the last size feeds the whole stream at once,
  // so state has to carry over between Feed calls.
  for (size_t chunk = 1; chunk <= kStream.size(); ++chunk) {
    JsonStreamSplitter s;
    std::vector<std::string> got;
    for (size_t pos = 0; pos < kStream.size(); pos += chunk) {
      s.Feed(std::string_view(kStream).substr(pos, chunk), [&](std::string_view v) {
        got.emplace_back(v);
        return true;
      });
    }
    ASSERT_EQ(Types(got), want) << "chunk size " << chunk;
    EXPECT_EQ(s.pending(), 0u);
  }
}

TEST(JsonStreamSplitter, StopsWhenTheConsumerDoesAndKeepsAnIncompleteTail) {
  JsonStreamSplitter s;
  int seen = 0;
  // The callback returns true for 1 < 2 and false for 2 < 2, so Feed has to stop after two of the
  // four values.
  EXPECT_FALSE(s.Feed(kStream, [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);

  JsonStreamSplitter tail;
  int n = 0;
  EXPECT_TRUE(tail.Feed("{\"type\":\"ADDED\",\"object\":{\"a\":", [&](std::string_view) { return ++n > 0; }));
  EXPECT_EQ(n, 0);
  EXPECT_GT(tail.pending(), 0u);
}

}  // namespace
}  // namespace enactor::kube
