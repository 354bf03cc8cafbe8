/*
 * Runs whole passes of the reconciler against a fake Stratum server and a simulated Kubernetes
 * API, and checks what a pass leaves in the entity, the cluster, the logs and the metrics. A
 * typical test stores an entity document with Put, lets RunPass act on it and reads the outcome
 * back through Stored, ConfigMapObject and EntityWrites. Failures, conflicts and limits have to be
 * set up before the pass they are meant for. Two things recur throughout: the stored sequence
 * position decides which operations are due, and a failing operation is recorded in the status
 * while the pass itself still succeeds.
 */
#include "common/metrics.h"
#include "controllers/enactor_metrics.h"
#include "pass_fixture.h"
#include "support/http_test_server.h"

namespace enactor::controllers {
namespace {

using nlohmann::json;
using namespace std::chrono;
using testing::ConfigMap;
using testing::Op;

// For a server that withholds the operations' values from the plain read, so that a pass needs one
// more call to get the full entity.
class PassTest : public testing::PassFixture {};
// Here the plain read already carries the values, so ExpectOutOfOrderRun expects 0 invocations.
class PlainPassTest : public testing::PlainPassFixture {};

// Keeps the stored order, so comparing the result with {2, 3} checks the order of the run as well
// as which operations ran.
std::vector<int> Sequences(const json& ops) {
  std::vector<int> out;
  for (const auto& o : ops) out.push_back(o["sequence"].get<int>());
  return out;
}

// Sequences 3, 1, 2 with 1 applied: 2 then 3 run, each followed by one status write.
void ExpectOutOfOrderRun(testing::PassFixture& f, size_t invocations) {
  // The list order 3, 1, 2 differs from the sequence order on purpose: a pass that walked the list
  // as stored would record 3 before 2, or skip 2 as older than the position already reached.
  f.Put(testing::PassFixture::Document(json::array({Op("apply", "three", "yamlString", {ConfigMap("cm3")}, 3),
                                                    Op("apply", "one", "yamlString", {ConfigMap("cm1")}, 1),
                                                    Op("create", "two", "yamlString", {ConfigMap("cm2")}, 2)}),
                                       testing::PassFixture::Status(1)));
  auto r = f.RunPass();
  // A fatal assertion returns from this helper only; the calling test still goes on to its own
  // checks.
  ASSERT_TRUE(r.ok()) << r.error().text() << f.logs->All();
  // A pass that did all its work still asks to be run again, after a minute.
  EXPECT_EQ(r->RequeueAfter, seconds(60));
  EXPECT_FALSE(f.ConfigMapObject("cm1").has_value());  // sequence 1 was applied before
  EXPECT_TRUE(f.ConfigMapObject("cm2").has_value());
  EXPECT_TRUE(f.ConfigMapObject("cm3").has_value());
  json st = f.Stored()["status"]["enactor"];
  EXPECT_EQ(st["lastAppliedSequence"], 3);
  EXPECT_EQ(Sequences(st["operations"]), (std::vector<int>{2, 3}));
  EXPECT_EQ(st["operations"][0]["output"], "success");
  // Per operation: its PatchSuccessEvent, its EnactorOperationEvent and its status write.
  EXPECT_EQ(f.EntityWrites(), 6u);
  // Counted per pass and not per operation: two operations run here, yet the full entity path
  // expects 1.
  EXPECT_EQ(f.Invocations(), invocations);
  EXPECT_EQ(f.Stored()["status"]["trellis"]["nodes"], 3);  // other sections kept
}

TEST_F(PlainPassTest, OutOfOrderSequencesRunInOrderOnThePlainPath) { ExpectOutOfOrderRun(*this, 0); }

TEST_F(PassTest, OutOfOrderSequencesRunInOrderOnTheFullEntityPath) {
  // The server keeps the values in its secure section: the full entity is read once, and its
  // list (held in document order 3, 1, 2) is sorted before the position is applied.
  ExpectOutOfOrderRun(*this, 1);
  // Shows why the second read happened: the operations of the first one came without values.
  EXPECT_TRUE(logs->Has("None of the operation under [entity.spec.enactor.operations] has 'values' property"));
}

// One pass over operations that each end their own way; the outcome each records.
struct OutcomeCase {
  json op;
  std::string equals = "";                 // the whole outcome text, when set
  std::string starts_with = "";            // else its beginning
  std::vector<std::string> contains = {};  // and texts it contains
};

// All nine operations share one pass, so each failure also proves that the pass carries on with
// the next operation. A failed one counts as applied too, which is why the position ends at 9.
TEST_F(PlainPassTest, OutcomesOfUnsupportedAndFailingOperations) {
  // The order of the last three rows matters. "first" creates the ConfigMap dup, "again" then
  // collides with it because create refuses an existing object, and "applied" succeeds on the same
  // object because apply accepts one. The first row shows that verbs are case-sensitive, and
  // "empty" that an apply without values is a success.
  const std::vector<OutcomeCase> cases = {
      {Op("Apply", "capital", "yamlString", {ConfigMap("a")}, 1), "unsupported verb: [Apply]"},
      {Op("delete", "wrongtype", "yamlString", {ConfigMap("b")}, 2),
       "unsupported value type [yamlString] for verb [delete]"},
      {Op("create", "container", "manifestContainer", json::array(), 3),
       "unsupported value type [manifestContainer] for verb [create]"},
      {Op("delete", "kind", "k8sKind", json::array({"ConfigMap"}), 4), "success"},
      {Op("apply", "empty", "yamlString", json::array(), 5), "success"},
      {Op("apply", "number", "yamlString", json::array({7}), 6), "", "", {"cannot be converted to a string"}},
      {Op("create", "first", "yamlString", {ConfigMap("dup")}, 7), "success"},
      {Op("create", "again", "yamlString", {ConfigMap("dup")}, 8),
       "",
       "error occurred during creating objects under operation [again]:[Error creating capi object",
       {"already exists", "Verb: create ValueType: yamlString Sequence: 8 Retry Until Success: false"}},
      {Op("apply", "applied", "yamlString", {ConfigMap("dup")}, 9), "success"},
  };
  json list = json::array();
  for (const auto& c : cases) list.push_back(c.op);
  Put(Document(list, Status(0)));
  auto r = RunPass();
  ASSERT_TRUE(r.ok()) << r.error().text();
  json ops = Stored()["status"]["enactor"]["operations"];
  // Fatal, because the loop below indexes the recorded operations by the position of the case. The
  // two line up since the sequences run from 1 to 9 in table order.
  ASSERT_EQ(ops.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const OutcomeCase& c = cases[i];
    // Dumping a value that is not a string keeps get from throwing, so a missing output shows up
    // as a readable mismatch under the name of its case.
    std::string out = ops[i]["output"].is_string() ? ops[i]["output"].get<std::string>() : ops[i]["output"].dump();
    SCOPED_TRACE(c.op["name"].get<std::string>());
    EXPECT_EQ(ops[i]["sequence"], c.op["sequence"]);
    if (!c.equals.empty()) {
      EXPECT_EQ(out, c.equals);
    }
    if (!c.starts_with.empty()) {
      // With a start position of 0, rfind can match only at the beginning, which makes this a
      // prefix test.
      EXPECT_EQ(out.rfind(c.starts_with, 0), 0u) << out;
    }
    for (const auto& text : c.contains) EXPECT_NE(out.find(text), std::string::npos) << out;
  }
  EXPECT_EQ(Stored()["status"]["enactor"]["lastAppliedSequence"], 9);
  json errors = Stored()["status"]["enactor"]["errorSet"];
  bool create_error = false;
  // Several operations of this pass fail, so the set is searched for the one entry and no place in
  // it is assumed.
  for (const auto& e : errors)
    create_error |= e["name"] == "CreateObjectError" && e["stratumResourceName"] == "ConfigMap/dup";
  EXPECT_TRUE(create_error) << errors.dump();
  // The delete in row 4 is recorded as "success", and only this log text tells the user that no
  // object was removed.
  EXPECT_TRUE(logs->Has("deletes nothing in the cluster"));
}

// The text holds a valid ConfigMap followed by a document with an unclosed bracket. The verb
// decides whether the valid part reaches the cluster.
TEST_F(PlainPassTest, ASecondDocumentThatDoesNotParse) {
  std::string text = ConfigMap("first") + "---\nkind: [unclosed\n";
  Put(Document(json::array({Op("apply", "applyop", "yamlString", {text}, 1)}), Status(0)));
  ASSERT_TRUE(RunPass().ok());
  EXPECT_FALSE(ConfigMapObject("first").has_value());  // apply decodes everything first
  // Status(0) puts the position back. The failed apply counted as sequence 1, so with the position
  // kept this operation would be skipped as already done.
  Put(Document(json::array({Op("create", "createop", "yamlString", {text}, 1)}), Status(0)));
  ASSERT_TRUE(RunPass().ok());
  EXPECT_TRUE(ConfigMapObject("first").has_value());  // create goes document by document
  json errors = Stored()["status"]["enactor"]["errorSet"];
  bool parse_error = false;
  // The error is filed under the operation's name, unlike a failed create of a decoded object,
  // which is filed under kind and name as in ConfigMap/dup.
  for (const auto& e : errors) parse_error |= e["name"] == "YamlParseError" && e["stratumResourceName"] == "createop";
  EXPECT_TRUE(parse_error);
}

TEST_F(PlainPassTest, SeparatorLinesAndAMissingNamespace) {
  // A comment or trailing blanks after the dashes still make a separator line. Other text after
  // them, as in the next string, fails the whole operation, so the well-formed c3 before it is not
  // applied either.
  std::string commented = "--- # first\n" + ConfigMap("c1") + "---   \n" + ConfigMap("c2");
  std::string bad = ConfigMap("c3") + "--- text\n" + ConfigMap("c4");
  std::string no_ns = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: nons\n";
  Put(Document(
      json::array({Op("apply", "commented", "yamlString", {commented}, 1),
                   Op("apply", "badsep", "yamlString", {bad}, 2), Op("apply", "nons", "yamlString", {no_ns}, 3)}),
      Status(0)));
  ASSERT_TRUE(RunPass().ok());
  json ops = Stored()["status"]["enactor"]["operations"];
  EXPECT_EQ(ops[0]["output"], "success");
  EXPECT_TRUE(ConfigMapObject("c2").has_value());
  EXPECT_NE(ops[1]["output"], "success");
  EXPECT_FALSE(ConfigMapObject("c3").has_value());
  EXPECT_NE(ops[2]["output"], "success");  // nothing supplies a namespace
  EXPECT_FALSE(ConfigMapObject("nons").has_value());
}

TEST_F(PassTest, RetryWindowsAndExpiry) {
  // Ages are counted back from the fixture's fixed time, so the window limits below do not depend
  // on how fast the test runs.
  auto stamp = [](minutes ago) { return FormatStamp14(testing::g_now - ago); };
  // Its sequence 2 equals the stored position, so the walk over the spec skips it and only its
  // retry entry can make it run.
  json op = Op("apply", "retried", "yamlString", {ConfigMap("retried")}, 2, true);
  // One entry for each way a retry can go: at 5 minutes it is due and runs, at 89 it waits, at 90
  // it is dropped without running. The last stamp has the right number of digits but names 30
  // February, so no age can be worked out from it.
  json retry = json::array({{{"operation", op}, {"createTimeStamp", stamp(minutes(5))}},
                            {{"operation", Op("apply", "old", "yamlString", {ConfigMap("old")}, 1, true)},
                             {"createTimeStamp", stamp(minutes(90))}},
                            {{"operation", Op("apply", "notdue", "yamlString", {ConfigMap("nd")}, 1, true)},
                             {"createTimeStamp", stamp(minutes(89))}},
                            {{"operation", Op("apply", "badstamp", "yamlString", {ConfigMap("bs")}, 1, true)},
                             {"createTimeStamp", "20260230000000"}}});
  Put(Document(json::array({op}), Status(2, retry)));
  auto r = RunPass();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(ConfigMapObject("retried").has_value());  // due at minute 5: run, succeeded
  EXPECT_FALSE(ConfigMapObject("old").has_value());     // expired at minute 90: never run again
  EXPECT_FALSE(ConfigMapObject("nd").has_value());      // minute 89: not due
  json st = Stored()["status"]["enactor"];
  // The entries left keep their order. The one with the unreadable stamp stays in the set: an
  // unknown age does not count as expired.
  std::vector<std::string> left;
  for (const auto& e : st["retrySet"]) left.push_back(e["operation"]["name"]);
  EXPECT_EQ(left, (std::vector<std::string>{"notdue", "badstamp"}));
  // Running a retry leaves the position alone, since it had passed that operation already.
  EXPECT_EQ(st["lastAppliedSequence"], 2);
  EXPECT_EQ(Invocations(), 1u);  // the full entity once for the whole pass
  EXPECT_TRUE(logs->Has("removing the operation [old] with the sequence [1] from the retrySet as it is expired"));
  EXPECT_TRUE(logs->Has("error occurred while getting the elapsed time for operation [badstamp]"));
}

TEST_F(PlainPassTest, AFailureWithRetryUntilSuccessIsKeptWithItsTime) {
  // Both operations fail, the first because nothing is expected to listen on that local port, the
  // second because its link list is empty. Only the first asks for retries, so only it may enter
  // the retry set.
  Put(Document(json::array({Op("apply", "keeps", "yamlLink", json::array({"http://127.0.0.1:1/none.yaml"}), 1, true),
                            Op("apply", "drops", "yamlLink", json::array(), 2)}),
               Status(0)));
  ASSERT_TRUE(RunPass().ok());
  json st = Stored()["status"]["enactor"];
  ASSERT_EQ(st["retrySet"].size(), 1u);
  EXPECT_EQ(st["retrySet"][0]["operation"]["name"], "keeps");
  // The entry carries the whole operation with its values, not just a reference to it by name.
  EXPECT_EQ(st["retrySet"][0]["operation"]["values"][0], "http://127.0.0.1:1/none.yaml");
  // The time of the first failure, from which later passes work out the age of the entry.
  EXPECT_EQ(st["retrySet"][0]["createTimeStamp"], FormatStamp14(testing::g_now));
  EXPECT_EQ(
      st["operations"][1]["output"],
      "error occurred when extracting yamlstring from link [[]] on operation [drops]: [[EYL] empty yaml link list]");
  // The position moves past both failures. The retry set alone keeps "keeps" alive, because the
  // walk over the spec will not pick it up again.
  EXPECT_EQ(st["lastAppliedSequence"], 2);
}

TEST_F(PlainPassTest, StatusWriteMeetsAStaleTagOnceThenSucceeds) {
  Put(Document(json::array({Op("apply", "a", "yamlString", {ConfigMap("a")}, 1)}), Status(0)));
  // An undisturbed operation costs three writes, as the 6 for two operations in
  // ExpectOutOfOrderRun show. One conflict must add exactly one write, so the total of 4 also
  // shows that the operation itself was not run a second time.
  fake->ConflictNextEntityWrites(1);
  ASSERT_TRUE(RunPass().ok());
  EXPECT_EQ(Stored()["status"]["enactor"]["lastAppliedSequence"], 1);
  EXPECT_EQ(EntityWrites(), 4u);  // two events, then the status write twice (412, then 200)
}

TEST_F(PlainPassTest, AStatusWriteThatKeepsFailingEndsThePassWithoutLoweringTheSequence) {
  Put(Document(json::array({Op("apply", "a", "yamlString", {ConfigMap("a")}, 4),
                            Op("apply", "b", "yamlString", {ConfigMap("b")}, 5)}),
               Status(3)));
  // The count of 100 is there to outlast the attempts a pass makes, so that no write gets through.
  fake->FailNext("PUT", "/cloudapi/1.0.0/entities/", 500, 100, R"({"minorErrorCode":"X","message":"down"})",
                 "application/json");
  auto r = RunPass();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().text().rfind(
          std::string("error occurred when updating the latest enactor status into RDE [") + testing::kRdeId + "]", 0),
      0u);
  EXPECT_FALSE(ConfigMapObject("b").has_value());  // later operations wait for a later pass
  // As the position was not stored, sequence 4 is still due in the next pass although it was
  // already attempted in this one.
  EXPECT_EQ(Stored()["status"]["enactor"]["lastAppliedSequence"], 3);
}

// A missing section is treated as not there yet: the pass succeeds, writes nothing and comes back
// in a minute. A section of the wrong type is an error that ends the pass.
TEST_F(PlainPassTest, MissingSectionsRequeueAndABadSpecEndsThePass) {
  json doc = Document(json::array(), nullptr);
  Put(doc);
  auto r = RunPass();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->RequeueAfter, seconds(60));
  EXPECT_TRUE(logs->Has("missing status.enactor in the RDE status of id"));
  EXPECT_TRUE(logs->Has("Requeue after [1m0s]"));
  EXPECT_EQ(EntityWrites(), 0u);
  // The status section is put back so that the pass gets past that check and reaches the one on
  // the spec.
  doc = Document(json::array(), Status(0));
  doc["spec"].erase("enactor");
  Put(doc);
  r = RunPass();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(logs->Has("missing spec.enactor in the RDE spec of id"));
  doc["spec"] = "not an object";
  Put(doc);
  r = RunPass();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("cannot be converted to map[string]interface {} in the RDE spec of id"),
            std::string::npos);
  EXPECT_EQ(Stored()["spec"], "not an object");  // nothing acted on
}

TEST_F(PlainPassTest, VersionIsStampedOnceAndAllDoneIsLogged) {
  // The position 5 equals the highest sequence in the spec, so no operation is due and the old
  // version is the only reason to write.
  json st = Status(5);
  st["version"] = "0.7.1";
  Put(Document(json::array({Op("apply", "a", "yamlString", {ConfigMap("a")}, 5)}), st));
  ASSERT_TRUE(RunPass().ok());
  EXPECT_EQ(Stored()["status"]["enactor"]["version"], "0.7.2");
  EXPECT_TRUE(
      logs->Has("Enactor version in entity " + std::string(testing::kRdeId) + " is changed from 0.7.1 to 0.7.2"));
  EXPECT_TRUE(
      logs->Has("all the user-specified operations are executed. The last applied sequence number is [5]. "
                "Requeue after [1m0s]"));
  // Without this the version write of the first pass would be counted against the second.
  fake->ClearRequests();
  ASSERT_TRUE(RunPass().ok());
  EXPECT_EQ(EntityWrites(), 0u);  // equal version, nothing left: no write at all
}

TEST_F(PlainPassTest, EntityReadFailureActsOnNothing) {
  Put(Document(json::array({Op("apply", "a", "yamlString", {ConfigMap("a")}, 1)}), Status(0)));
  // Only the next read fails. An error here has to end the pass before it applies or writes,
  // because it has no document to act on.
  fake->FailNext("GET", "/cloudapi/1.0.0/entities/", 404, 1, "gone", "text/plain");
  auto r = RunPass();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find(testing::kRdeId), std::string::npos);
  EXPECT_TRUE(logs->Has("Error retrieving RDEId of the cluster"));
  EXPECT_FALSE(ConfigMapObject("a").has_value());
  EXPECT_EQ(EntityWrites(), 0u);
}

// The limits of the pass's clients come from the reconciler's options: a link body and a
// Stratum answer over them fail, with the limit named.
TEST_F(PlainPassTest, ClientLimitsComeFromTheReconcilerOptions) {
  support::HttpTestServer links;
  links->Get("/cm.yaml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ConfigMap("linked"), "application/yaml");
  });
  // The served ConfigMap is valid but longer than 16 bytes, so the limit is the only thing that
  // can make this operation fail.
  opts.links.max_bytes = 16;
  Put(Document(json::array({Op("apply", "linked", "yamlLink", {links.Url("/cm.yaml")}, 1)}), Status(0)));
  // A link over its limit fails its operation only, so the pass is still ok. An entity answer over
  // the limit, tested below, ends the pass.
  ASSERT_TRUE(RunPass().ok());
  std::string out = Stored()["status"]["enactor"]["operations"][0]["output"];
  EXPECT_NE(out.find("exceeds the limit of 16 bytes"), std::string::npos) << out;
  EXPECT_FALSE(ConfigMapObject("linked").has_value());

  opts.max_stratum_response_bytes = 4096;
  json doc = Document(json::array(), Status(1));
  // The padding alone is twice the limit of 4096, whatever the rest of the document adds.
  doc["status"]["trellis"]["padding"] = std::string(8192, 'p');
  Put(doc);
  auto r = RunPass();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("exceeds the limit of 4096 bytes"), std::string::npos) << r.error().text();
  EXPECT_EQ(EntityWrites(), 0u);
}

TEST_F(PlainPassTest, CapiYamlAndYamlSetAreAppliedEveryPassWithSecretsMasked) {
  std::string secret =
      "apiVersion: v1\nkind: Secret\nmetadata:\n  name: s1\n  namespace: default\n"
      "stringData:\n  token: CANARY-SECRET-VALUE\n";
  // The operation list is empty, so the objects found in the cluster afterwards can come only from
  // the CAPI YAML or from yamlSet.
  json doc = Document(json::array(), Status(0), ConfigMap("capi-cm") + "---\n" + secret);
  // The empty first entry is logged and passed over; it must not stop the one after it.
  doc["spec"]["yamlSet"] = json::array({"", ConfigMap("set-cm")});
  Put(doc);
  ASSERT_TRUE(RunPass().ok());
  EXPECT_TRUE(ConfigMapObject("capi-cm").has_value());
  EXPECT_TRUE(ConfigMapObject("set-cm").has_value());
  EXPECT_TRUE(sim->Object("", "secrets", "default", "s1").has_value());
  EXPECT_TRUE(logs->Has("Retrieved Capi Yaml"));
  EXPECT_TRUE(logs->Has("YamlSet specified is empty"));
  EXPECT_EQ(logs->All().find("CANARY-SECRET-VALUE"), std::string::npos) << logs->All();
  json events = Stored()["status"]["enactor"]["eventSet"];
  bool patched = false;
  for (const auto& e : events) patched |= e["name"] == "PatchSuccessEvent" && e["stratumResourceName"] == "capiYaml";
  EXPECT_TRUE(patched);
}

TEST_F(PlainPassTest, ASecretThatDoesNotDecodeIsNotQuoted) {
  // The brace after metadata is not closed, so the text cannot be decoded and its kind cannot be
  // read from a parsed object. The token must stay out of the error all the same.
  std::string broken = "apiVersion: v1\nkind: Secret\nmetadata: {name: s2\nstringData:\n  token: CANARY-BROKEN\n";
  Put(Document(json::array({Op("create", "broken", "yamlString", {broken}, 1)}), Status(0)));
  ASSERT_TRUE(RunPass().ok());
  std::string status = Stored()["status"].dump();  // the spec holds the input itself
  EXPECT_EQ(status.find("CANARY-BROKEN"), std::string::npos) << status;
  EXPECT_EQ(logs->All().find("CANARY-BROKEN"), std::string::npos);
  // The recorded output gives this reason in place of an excerpt from the text.
  EXPECT_NE(Stored()["status"]["enactor"]["operations"][0]["output"].get<std::string>().find("may hold a Secret"),
            std::string::npos);
}

}  // namespace
}  // namespace enactor::controllers

namespace enactor::controllers {
namespace {

TEST_F(PlainPassTest, MetricsUseFixedLabelsOnly) {
  // The default registry is shared by the whole process, so other tests may have moved these
  // counters. The values are therefore read before the pass and compared as a difference of 1.
  auto& reg = metrics::Registry::Default();
  auto& ops = reg.Counter("rde_enactor_operations_total", "", {"verb", "value_type", "outcome"});
  auto& writes = reg.Counter("rde_enactor_entity_writes_total", "", {"writer", "result"});
  double unsupported = ops.Value({"unsupported", "unsupported", "failure"});
  double applied = ops.Value({"apply", "yamlString", "success"});
  double conflicts = writes.Value({"status", "conflict"});
  // The verb holds a line break and braces and the value type a quote, characters that have a
  // meaning in the metrics text format. Both must be counted under the fixed label "unsupported"
  // and never appear as written.
  Put(Document(json::array({Op("Patch\n{evil}", "x", "weird\"type", json::array(), 1),
                            Op("apply", "a", "yamlString", {ConfigMap("m1")}, 2)}),
               Status(0)));
  fake->ConflictNextEntityWrites(1);
  ASSERT_TRUE(RunPass().ok());
  EXPECT_EQ(ops.Value({"unsupported", "unsupported", "failure"}), unsupported + 1);
  EXPECT_EQ(ops.Value({"apply", "yamlString", "success"}), applied + 1);
  EXPECT_EQ(writes.Value({"status", "conflict"}), conflicts + 1);
  std::string text = reg.Render();
  EXPECT_EQ(text.find("evil"), std::string::npos);
  EXPECT_NE(text.find("rde_enactor_stratum_requests_total{code=\"200\"}"), std::string::npos);
  EXPECT_NE(text.find("# TYPE rde_enactor_pass_duration_seconds histogram"), std::string::npos);
}

}  // namespace
}  // namespace enactor::controllers

namespace enactor::controllers {
namespace {

// A deleted RDEEnactor leaves nothing behind: its per-object series (the retry-set gauge among
// them, on which an alert fires), what the reconciler remembers of it, and its key, which is
// not queued again.
TEST_F(PlainPassTest, ADeletedObjectIsForgotten) {
  Put(Document(json::array({Op("apply", "a", "yamlString", {ConfigMap("m1")}, 1, true)}), Status(0)));
  // Both passes must go through this one reconciler, because Remembered counts what the instance
  // itself keeps between calls.
  RDEEnactorReconciler r(*client, opts);
  auto run = [&] { return r.Reconcile(ctx.WithLogger(std::make_shared<log::Logger>(logs)), {"default", "c1"}); };
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(ObjectSeries("default", "c1"), 4);  // retry set, ready, consecutive failures, passes
  EXPECT_EQ(r.Remembered(), 1u);
  ASSERT_TRUE(rest->Delete(ctx, api::v1alpha1::kRDEEnactors, "default", "c1").ok());
  // The client may go on returning the object for a while after the delete. This waits up to 5
  // seconds (500 times 10 ms), since a pass run too early would still find it.
  for (int i = 0; i < 500 && client->GetRDEEnactorObject("default", "c1"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cleared so that the last check covers the second pass alone: for a deleted object the Stratum
  // server is not contacted at all.
  fake->ClearRequests();
  auto gone = run();
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->Requeue);
  EXPECT_EQ(gone->RequeueAfter, std::chrono::nanoseconds(0));
  EXPECT_EQ(ObjectSeries("default", "c1"), 0);
  EXPECT_EQ(metrics::Registry::Default().Render().find("name=\"c1\""), std::string::npos);
  EXPECT_EQ(r.Remembered(), 0u);
  EXPECT_TRUE(fake->Requests().empty());
}

}  // namespace
}  // namespace enactor::controllers
