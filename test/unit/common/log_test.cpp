#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/log/leveled.h"
#include "common/log/logger.h"

namespace enactor::log {

// Logs from a function with external linkage (so that the trace can name it), kept out of line
// and not as a tail call.
__attribute__((noinline)) int LogAnErrorFromANamedFunction(Logger& l) {
  l.Error(Error("boom"), "failed");
  asm volatile("" ::: "memory");
  return 1;
}

namespace {

struct Capture {
  std::vector<std::string> lines;
  std::function<void(std::string_view)> fn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(LoggerTest, JsonEncoderCarriesNameValuesAndError) {
  Capture cap;
  Options o;
  o.development = false;
  Logger root(NewSink(o, cap.fn()));
  Logger l = root.WithName("setup").WithValues({{"rdeId", "urn:x"}});
  l.Info("starting manager", {{"count", 3}, {"ok", true}});
  l.Error(Error("boom"), "unable to start manager", {{"controller", "RDEEnactor"}});
  ASSERT_EQ(cap.lines.size(), 2u);
  auto a = nlohmann::json::parse(cap.lines[0]);
  EXPECT_EQ(a["level"], "info");
  EXPECT_EQ(a["logger"], "setup");
  EXPECT_EQ(a["msg"], "starting manager");
  EXPECT_EQ(a["rdeId"], "urn:x");
  EXPECT_EQ(a["count"], 3);
  EXPECT_TRUE(a.contains("ts"));
  EXPECT_FALSE(a.contains("stacktrace"));
  auto b = nlohmann::json::parse(cap.lines[1]);
  EXPECT_EQ(b["level"], "error");
  EXPECT_EQ(b["error"], "boom");
  EXPECT_EQ(b["controller"], "RDEEnactor");
  EXPECT_TRUE(b.contains("stacktrace"));  // production default: stack traces from error
}

// Stack traces name functions (demangled), never raw addresses.
TEST(LoggerTest, StackTracesNameFunctions) {
  Capture cap;
  Options o;
  o.development = false;
  Logger root(NewSink(o, cap.fn()));
  ASSERT_EQ(LogAnErrorFromANamedFunction(root), 1);
  ASSERT_EQ(cap.lines.size(), 1u);
  auto j = nlohmann::json::parse(cap.lines[0]);
  ASSERT_TRUE(j.contains("stacktrace")) << cap.lines[0];
  std::string trace = j["stacktrace"];
  EXPECT_NE(trace.find("LogAnErrorFromANamedFunction(enactor::log::Logger&)"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("+0x"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("_ZN"), std::string::npos) << trace;  // demangled
}

TEST(LoggerTest, DevelopmentConsoleDefaults) {
  Capture cap;
  Logger root(NewSink(Options{}, cap.fn()));
  root.V(1).Info("debug line");
  root.V(2).Info("too verbose");
  root.WithName("setup").Info("hello", {{"k", "v"}});
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_NE(cap.lines[0].find("\tDEBUG\tdebug line"), std::string::npos) << cap.lines[0];
  EXPECT_NE(cap.lines[1].find("\tINFO\tsetup\thello\t{\"k\": \"v\"}"), std::string::npos) << cap.lines[1];
  // ISO 8601 stamp with milliseconds at the start of the line.
  EXPECT_EQ(cap.lines[1][4], '-');
  EXPECT_EQ(cap.lines[1][10], 'T');
  EXPECT_EQ(cap.lines[1][19], '.');
}

TEST(LoggerTest, LevelFlagParsing) {
  EXPECT_EQ(ParseLevel("debug"), -1);
  EXPECT_EQ(ParseLevel("error"), 2);
  EXPECT_EQ(ParseLevel("4"), -4);
  EXPECT_EQ(ParseLevel("0"), std::nullopt);
  EXPECT_EQ(ParseLevel("loud"), std::nullopt);
  Capture cap;
  Options o;
  o.level = ParseLevel("error");
  Logger root(NewSink(o, cap.fn()));
  root.Info("dropped");
  root.ErrorMsg("kept");
  ASSERT_EQ(cap.lines.size(), 1u);
}

TEST(LoggerTest, DiscardAndContextLogger) {
  Logger::Discard().Info("nothing");
  Context ctx = Context::Background();
  ctx.Log().Info("nothing either");
  Capture cap;
  auto l = std::make_shared<Logger>(NewSink(Options{}, cap.fn()));
  ctx.WithLogger(l).Log().Info("through context");
  EXPECT_EQ(cap.lines.size(), 1u);
}

TEST(LeveledTest, VerbosityThresholds) {
  Capture cap;
  leveled::SetOutput(cap.fn());
  leveled::SetVerbosity(3);
  leveled::V(3).Infof("three {}", 3);
  leveled::V(4).Infof("four {}", 4);
  leveled::Errorf("bad {}", "thing");
  leveled::SetOutput({});
  leveled::SetVerbosity(0);
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0][0], 'I');
  EXPECT_NE(cap.lines[0].find("] three 3\n"), std::string::npos);
  EXPECT_EQ(cap.lines[1][0], 'E');
}

}  // namespace
}  // namespace enactor::log
