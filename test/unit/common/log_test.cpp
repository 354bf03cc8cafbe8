#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/log/leveled.h"
#include "common/log/logger.h"

namespace enactor::log {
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
