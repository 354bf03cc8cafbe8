// kubectl against kube-sim for what an operator does with RDEEnactor status: the printer
// columns of `get`, `wait --for=condition=Ready`, the Events `describe` shows and
// `get events --field-selector`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "fakes/kube/kube_sim.h"
#include "support/kube_bins.h"
#include "support/process.h"

namespace enactor::kube {
namespace {

using nlohmann::json;
using support::RunProgram;
using support::RunResult;
namespace fs = std::filesystem;

const std::string kKubectlBinary = support::KubectlPath();

// Each test starts with the project's own CRD file applied and one object, c1, in place, so the
// printer columns under test are those of that file. The CRD has to go first, because the type of
// c1 does not exist before it.
class KubectlStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kKubectlBinary.c_str(), X_OK), 0)
        << kKubectlBinary << " is required (scripts/kube-bins.sh builds it)";
    dir_ = fs::temp_directory_path() / ("kubectl_status_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ASSERT_TRUE(sim_.Start().ok());
    ASSERT_TRUE(sim_.WriteKubeconfig((dir_ / "kubeconfig").string()).ok());
    fs::path crd = fs::path(support::SourceDir()) / "config/crd/enactor.tolvane.com_rdeenactors.yaml";
    Must({"apply", "--server-side", "-f", crd.string()});
    std::ofstream(dir_ / "c1.yaml") << "apiVersion: enactor.tolvane.com/v1alpha1\nkind: RDEEnactor\nmetadata:\n"
                                       "  name: c1\nspec:\n  rdeId: urn:rde:1\n  site: https://stratum.example\n"
                                       "  org: acme\n";
    Must({"apply", "-f", (dir_ / "c1.yaml").string()});
  }
  void TearDown() override {
    sim_.Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  RunResult Kubectl(std::vector<std::string> args) {
    args.insert(args.begin(), {kKubectlBinary, "--request-timeout=20s"});
    // The last argument, 40 s, is longer than the 20 s that the longest wait in these tests asks
    // for, so kubectl can end by itself and report why.
    return RunProgram(args,
                      {"HOME=" + dir_.string(), "KUBECONFIG=" + (dir_ / "kubeconfig").string(), "PATH=/usr/bin:/bin"},
                      std::chrono::seconds(40));
  }
  // ASSERT macros need a void function, so a failed command is recorded with EXPECT: the test is
  // marked as failed but goes on, and the caller gets the error text as output.
  std::string Must(std::vector<std::string> args) {
    RunResult r = Kubectl(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.output;
    return r.output;
  }
  // Writes status through the status subresource, as the controller does.
  void PatchStatus(const json& status) {
    // A merge patch replaces a list as a whole, so each call has to give all the conditions it
    // wants to keep, while status fields it does not name stay as they were.
    Must({"patch", "rdeenactor", "c1", "--subresource=status", "--type=merge", "-p", json{{"status", status}}.dump()});
  }
  // The default generation, 1, is that of an object whose spec has not changed since its creation.
  // A test that changes the spec has to pass the generation it means.
  static json Ready(const std::string& status, const std::string& reason, const std::string& message,
                    int generation = 1) {
    return {{"type", "Ready"},
            {"status", status},
            {"observedGeneration", generation},
            {"lastTransitionTime", "2026-01-01T00:00:00Z"},
            {"reason", reason},
            {"message", message}};
  }

  fs::path dir_;
  fakes::KubeSim sim_;
};

// The column names of a header line (kubectl separates columns by at least two spaces).
std::vector<std::string> Columns(const std::string& header) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < header.size()) {
    // Two spaces are needed to end a name, because a name may hold one. In "NAME   LAST SEQ" the
    // first gap is at 4 and the next name starts at 7; no further gap is found, so the rest, "LAST
    // SEQ", is one name.
    size_t gap = header.find("  ", pos);
    if (gap == std::string::npos) gap = header.size();
    // The two are equal only when the header begins with spaces, and this keeps an empty name out
    // of the result.
    if (gap > pos) out.push_back(header.substr(pos, gap - pos));
    pos = header.find_first_not_of(' ', gap);
    if (pos == std::string::npos) break;
  }
  return out;
}

// The first line of `out` and the line that starts with `name`, for column checks.
std::pair<std::string, std::string> HeaderAndRow(const std::string& out, const std::string& name) {
  std::string header = out.substr(0, out.find('\n')), row;
  // The newline before and the space after the name make it match a whole first column, so c1 does
  // not match c10. Without a match the row stays empty, and the callers' searches in it fail.
  size_t at = out.find("\n" + name + " ");
  // The row starts one past the newline found. If it is the last line and has no newline, the
  // count becomes huge and substr cuts it to what is left.
  if (at != std::string::npos) row = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
  return {header, row};
}

TEST_F(KubectlStatusTest, GetShowsReadyStatusAndLastSequenceAndWideShowsTheSpec) {
  auto [header, row] = HeaderAndRow(Must({"get", "rdeenactors"}), "c1");
  EXPECT_EQ(Columns(header), (std::vector<std::string>{"NAME", "READY", "STATUS", "LAST SEQ", "AGE"})) << header;

  // Reconciling comes first, with a status and message of its own, so a column that took the first
  // condition instead of the one of type Ready would show the wrong text.
  PatchStatus({{"lastAppliedSequence", 42},
               {"conditions",
                {{{"type", "Reconciling"},
                  {"status", "True"},
                  {"reason", "Retrying"},
                  {"lastTransitionTime", "2026-01-01T00:00:00Z"},
                  {"message", "1 operation waits"}},
                 Ready("False", "LoginFailed", "login to Stratum failed")}}});
  std::tie(header, row) = HeaderAndRow(Must({"get", "rdeenactors"}), "c1");
  EXPECT_NE(row.find("False"), std::string::npos) << row;
  EXPECT_NE(row.find("login to Stratum failed"), std::string::npos) << row;
  EXPECT_NE(row.find("42"), std::string::npos) << row;
  // The RDE ID column is for wide output only, so its value must not show up here.
  EXPECT_EQ(row.find("urn:rde:1"), std::string::npos) << row;

  std::tie(header, row) = HeaderAndRow(Must({"get", "rdeenactors", "-o", "wide"}), "c1");
  EXPECT_EQ(Columns(header), (std::vector<std::string>{"NAME", "READY", "STATUS", "LAST SEQ", "AGE", "RDE ID", "SITE",
                                                       "ORG", "SERVICE ACCOUNT"}))
      << header;
  // kubectl pads columns with three spaces, so this fixes the order of the three values and that
  // they are neighbours.
  EXPECT_NE(row.find("urn:rde:1   https://stratum.example   acme"), std::string::npos) << row;

  // One object by name, and the custom columns a person might ask for.
  EXPECT_NE(Must({"get", "rdeenactor", "c1"}).find("login to Stratum failed"), std::string::npos);
  EXPECT_EQ(Must({"get", "rdeenactor", "c1", "-o", "jsonpath={.status.conditions[?(@.type==\"Ready\")].reason}"}),
            "LoginFailed");
}

TEST_F(KubectlStatusTest, WaitForReadyEndsWhenTheStatusSaysSo) {
  PatchStatus({{"conditions", {Ready("Unknown", "Progressing", "first pass running")}}});
  // kubectl wait blocks until the condition holds or its time is up, so it needs a thread of its
  // own while this one changes the status.
  auto waiting = std::async(std::launch::async, [this] {
    return Kubectl({"wait", "--for=condition=Ready", "--timeout=20s", "rdeenactor/c1"});
  });
  // The wait lists and then watches; the status turns Ready once it has started.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::timeout) << waiting.get().output;
  PatchStatus({{"observedGeneration", 1}, {"conditions", {Ready("True", "Succeeded", "ok")}}});
  // A future gives its result once. The get() in the assertion above is evaluated only when that
  // assertion fails and ends the test, so this one is still valid.
  RunResult r = waiting.get();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("rdeenactor.enactor.tolvane.com/c1 condition met"), std::string::npos) << r.output;
}

TEST_F(KubectlStatusTest, WaitTimesOutWhileNotReadyOrReadyForAnOlderGeneration) {
  struct Case {
    const char* what;
    json condition;
  };
  // Generation 2 after the spec change below: a Ready of generation 1 is old news.
  Must({"patch", "rdeenactor", "c1", "--type=merge", "-p", R"({"spec":{"suspend":true}})"});
  // Each case is wrong in one way only: the first has the current generation but status False, the
  // second has status True but generation 1 while the object is at 2.
  const std::vector<Case> cases = {
      {"not ready", Ready("False", "OperationFailed", "operation 3 failed", 2)},
      {"ready for the generation before", Ready("True", "Succeeded", "ok", 1)},
  };
  for (const auto& c : cases) {
    PatchStatus({{"conditions", {c.condition}}});
    RunResult r = Kubectl({"wait", "--for=condition=Ready", "--timeout=1s", "rdeenactor/c1"});
    EXPECT_NE(r.exit_code, 0) << c.what << ": " << r.output;
    // The message tells a wait that ran out apart from other failures, such as an unknown
    // resource, which also exit with an error.
    EXPECT_NE(r.output.find("timed out waiting for the condition"), std::string::npos) << c.what << ": " << r.output;
  }
}

TEST_F(KubectlStatusTest, DescribeAndGetEventsShowTheEnactorsEvents) {
  // The server assigns the uid, so it is read back here to tie the events to this very object.
  std::string uid = Must({"get", "rdeenactor", "c1", "-o", "jsonpath={.metadata.uid}"});
  auto event = [&](const std::string& name, const std::string& involved, const std::string& involved_uid,
                   const std::string& type, const std::string& reason, const std::string& message) {
    json e = {{"apiVersion", "v1"},
              {"kind", "Event"},
              {"metadata", {{"name", name}, {"namespace", "default"}}},
              {"involvedObject",
               {{"apiVersion", "enactor.tolvane.com/v1alpha1"},
                {"kind", "RDEEnactor"},
                {"name", involved},
                {"namespace", "default"},
                {"uid", involved_uid}}},
              {"type", type},
              {"reason", reason},
              {"message", message},
              {"count", 1},
              {"firstTimestamp", "2026-01-01T00:00:00Z"},
              {"lastTimestamp", "2026-01-01T00:00:00Z"},
              {"source", {{"component", "rde-enactor"}}},
              {"reportingComponent", "rde-enactor"}};
    std::ofstream(dir_ / (name + ".json")) << e.dump();
    Must({"create", "-f", (dir_ / (name + ".json")).string()});
  };
  event("c1.a", "c1", uid, "Normal", "OperationSucceeded", "operation 7 (apply) succeeded");
  event("c1.b", "c1", uid, "Warning", "LoginFailed", "login to Stratum failed: 401");
  // Same name but another uid: describe has to leave it out, while the field selector below, which
  // does not ask for the uid, has to list it.
  event("c1.old", "c1", "uid-of-an-earlier-c1", "Warning", "OperationFailed", "from an object deleted before");
  event("c2.a", "c2", "uid-c2", "Normal", "Recovered", "of another object");
  // A repeated event: the recorder raises count with a patch.
  Must({"patch", "event", "c1.b", "--type=merge", "-p", R"({"count":3,"lastTimestamp":"2026-01-01T00:05:00Z"})"});

  std::string out = Must({"describe", "rdeenactor", "c1"});
  size_t events = out.find("Events:");
  ASSERT_NE(events, std::string::npos) << out;
  // Searching only after the heading keeps a match from coming out of the object's own fields.
  std::string tail = out.substr(events);
  EXPECT_NE(tail.find("OperationSucceeded"), std::string::npos) << tail;
  EXPECT_NE(tail.find("login to Stratum failed: 401"), std::string::npos) << tail;
  // kubectl adds this part only for a count above 1, so it shows that the patched count of 3 was
  // stored and read.
  EXPECT_NE(tail.find("(x3 over"), std::string::npos) << tail;
  EXPECT_NE(tail.find("rde-enactor"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("from an object deleted before"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("of another object"), std::string::npos) << tail;

  out = Must({"get", "events", "--field-selector", "involvedObject.kind=RDEEnactor,type=Warning", "-o", "name"});
  // Two of the four events are warnings, c1.b and c1.old, and the exact text also fixes their
  // order.
  EXPECT_EQ(out, "event/c1.b\nevent/c1.old\n");
  out = Must({"get", "events", "--field-selector", "involvedObject.name=c2", "-o", "name"});
  EXPECT_EQ(out, "event/c2.a\n");
  // A field that cannot be selected on has to be an error, since an empty list would look like a
  // valid answer.
  RunResult bad = Kubectl({"get", "events", "--field-selector", "involvedObject.colour=red"});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE(bad.output.find("field label not supported: involvedObject.colour"), std::string::npos) << bad.output;
}

TEST_F(KubectlStatusTest, AnnotateAndSuspendAsTheOperationsGuideSays) {
  Must({"annotate", "--overwrite", "rdeenactor/c1",
        "enactor.tolvane.com/reconcile-requested-at=2026-12-15T10:00:00+00:00"});
  Must({"patch", "rdeenactor", "c1", "--type", "merge", "-p", R"({"spec":{"suspend":true}})"});
  auto stored = sim_.Object("enactor.tolvane.com", "rdeenactors", "default", "c1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["metadata"]["annotations"]["enactor.tolvane.com/reconcile-requested-at"],
            "2026-12-15T10:00:00+00:00");
  EXPECT_EQ((*stored)["spec"]["suspend"], true);
  // Creation gives generation 1 and the change of spec makes it 2; a 3 would mean that the
  // annotation had counted as well.
  EXPECT_EQ((*stored)["metadata"]["generation"], 2);  // the annotation alone does not raise it
}

}  // namespace
}  // namespace enactor::kube
