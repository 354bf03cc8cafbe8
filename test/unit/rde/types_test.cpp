/*
 * Checks the conversion of enactor specs and status sections between JSON and typed records, along
 * with the retry set, verb table, entity type test and error texts that go with them. Most
 * conversion tests parse a literal with J, convert it to a record, inspect the fields and, for
 * round trips, convert it back and compare the encoded text or single keys. The tests share no
 * state, so their order does not matter. Results are mostly checked with ASSERT before they are
 * dereferenced, since going on with a failed result would read a value that is not there.
 */
#include "rde/types.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace enactor::rde {
namespace {

using nlohmann::json;

// A parse failure is recorded with EXPECT, which does not stop the test, and null JSON is returned
// so that the caller still gets a value.
json J(std::string_view text) {
  auto r = enactor::json::Parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : json();
}

TEST(EnactorSpecTest, RoundTripDropsUnknownKeysAndAppliesOmissionRules) {
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold, so its intact
  // return shows that nested values do not pass through floating point. The sequence 3.0 has a
  // zero fraction and is accepted as the integer 3.
  json in = J(R"({"operations":[{"verb":"create","name":"a","valueType":"yamlString",
      "values":["x",{"n":9007199254740993}],"sequence":3.0,"forceDelete":false,
      "retryUntilSuccess":true,"extra":1},{"verb":"apply","sequence":4}],"unknown":"dropped"})");
  json before = in;
  auto spec = ConvertMapToEnactorSpec(in);
  ASSERT_TRUE(spec.ok()) << spec.error().text();
  EXPECT_EQ(in, before);  // the input is not changed
  ASSERT_TRUE(spec->Operations.has_value());
  ASSERT_EQ(spec->Operations->size(), 2u);
  EXPECT_EQ((*spec->Operations)[0].Sequence, 3);
  // The second operation has no values key, and that is kept as JSON null and not as an empty
  // list.
  EXPECT_TRUE((*spec->Operations)[1].Values.is_null());
  auto back = ConvertEnactorSpecToMap(*spec);
  ASSERT_TRUE(back.ok());
  // Comparing encoded text pins which keys are left out. The false forceDelete of the first
  // operation vanishes, while name, valueType and values of the second are written even though
  // they are empty. Keys come out in alphabetical order, so the expected text must list them that
  // way.
  EXPECT_EQ(enactor::json::Encode(*back),
            R"({"operations":[{"name":"a","retryUntilSuccess":true,"sequence":3,)"
            R"("valueType":"yamlString","values":["x",{"n":9007199254740993}],"verb":"create"},)"
            R"({"name":"","sequence":4,"valueType":"","values":null,"verb":"apply"}]})");
}

// Each row is a document that must be refused, with a fragment of the expected cause. The sequence
// rows cover a fraction, a quoted number and the integers one past either end of the 32-bit range.
// The others put a wrong JSON type at a field, an operation, the list or the top level.
TEST(EnactorSpecTest, DecodeFailuresCarryTheDocumentedMessage) {
  struct Case {
    const char* map;
    const char* cause;
  } cases[] = {
      {R"({"operations":[{"sequence":3.5}]})", "number 3.5"},
      {R"({"operations":[{"sequence":2147483648}]})", "number 2147483648"},
      {R"({"operations":[{"sequence":-2147483649}]})", "number -2147483649"},
      {R"({"operations":[{"sequence":"3"}]})", "cannot unmarshal string"},
      {R"({"operations":[{"verb":7}]})", "EnactorSpec.operations.verb"},
      {R"({"operations":[{"values":"x"}]})", "cannot unmarshal string"},
      {R"({"operations":[{"forceDelete":"yes"}]})", "of type bool"},
      {R"({"operations":{"a":1}})", "cannot unmarshal object"},
      {R"({"operations":[7]})", "cannot unmarshal number 7"},
      {R"("text")", "cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    auto r = ConvertMapToEnactorSpec(J(c.map));
    ASSERT_FALSE(r.ok()) << c.map;
    const std::string& t = r.error().text();
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    // The cause sits between the bracket that ends the prefix and the closing one checked last.
    EXPECT_EQ(t.rfind("failed to unmarshal entity byte array to EnactorSpec: [", 0), 0u) << t;
    EXPECT_NE(t.find(c.cause), std::string::npos) << t;
    EXPECT_EQ(t.back(), ']');
  }
  // Both ends of the 32-bit range are valid: 2147483647 passes here where 2147483648 fails above.
  auto edge = ConvertMapToEnactorSpec(J(R"({"operations":[{"sequence":-2147483648},{"sequence":2147483647}]})"));
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ((*edge->Operations)[0].Sequence, INT32_MIN);
  // An explicit null is no type error: the decode succeeds and the number reads as zero.
  auto nulls = ConvertMapToEnactorSpec(J(R"({"operations":[{"sequence":null,"name":null}]})"));
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ((*nulls->Operations)[0].Sequence, 0);
}

TEST(EnactorStatusTest, EmptyStatusWritesEveryKeyWithNullLists) {
  // Unlike the flags of an operation, empty status keys are not dropped. Lists that were not set
  // become null, which differs from the empty array that an emptied list gives.
  auto m = ConvertEnactorStatusToMap(EnactorStatus{});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(enactor::json::Encode(*m),
            R"({"errorSet":null,"eventSet":null,"lastAppliedSequence":0,"lastAppliedTimestamp":"",)"
            R"("name":"","operations":null,"retrySet":null,"version":""})");
}

TEST(EnactorStatusTest, RoundTripOfAFullSection) {
  json in = J(R"({"name":"enactor","version":"0.7.2","lastAppliedSequence":7,
    "lastAppliedTimestamp":"20261215050542",
    "operations":[{"verb":"delete","name":"d","valueType":"k8sKind","sequence":7,"forceDelete":true,"output":"success"}],
    "retrySet":[{"operation":{"verb":"create","name":"c","valueType":"yamlLink","values":null,"sequence":5},
                 "createTimeStamp":"20261215040000"}],
    "errorSet":[{"name":"E","occurredAt":"2026-12-15T05:05:42.5+02:00","additionalDetails":{"error":"x"}}],
    "eventSet":[{"occurredAt":"2026-12-15T05:05:42Z","stratumResourceId":"urn:1"}],
    "foreign":{"kept":false}})");
  auto st = ConvertMapToEnactorStatus(in);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->LastAppliedSequence, 7);
  ASSERT_EQ(st->RetrySet->size(), 1u);
  EXPECT_EQ((*st->RetrySet)[0].Operation.ValueType, "yamlLink");
  auto out = ConvertEnactorStatusToMap(*st);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->contains("foreign"));
  EXPECT_EQ((*out)["operations"][0]["forceDelete"], true);
  EXPECT_EQ((*out)["errorSet"][0]["additionalDetails"]["error"], "x");
  // The event had no name in the input, and the key stays away instead of coming back as an empty
  // string. The top-level name of an empty status, by contrast, is written.
  EXPECT_FALSE((*out)["eventSet"][0].contains("name"));
  EXPECT_EQ((*out)["eventSet"][0]["stratumResourceId"], "urn:1");
  // The same instant, whatever zone it was written in.
  auto t = ParseRFC3339((*out)["errorSet"][0]["occurredAt"].get<std::string>());
  ASSERT_TRUE(t.ok());
  // 05:05:42.5 at +02:00 is 03:05:42.5 in UTC. Comparing parsed instants leaves the writer free to
  // choose the zone, and the half second shows that fractions survive.
  EXPECT_EQ(*t, *ParseRFC3339("2026-12-15T03:05:42.5Z"));
}

TEST(EnactorStatusTest, ZeroOccurredAtReadsBackAsTheZeroValue) {
  // This year 1 text is a special case: it maps to a default TimePoint on reading and back to the
  // same text on writing.
  auto st = ConvertMapToEnactorStatus(J(R"({"eventSet":[{"name":"V","occurredAt":"0001-01-01T00:00:00Z"}]})"));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ((*st->EventSet)[0].OccurredAt, TimePoint{});
  auto out = ConvertEnactorStatusToMap(*st);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)["eventSet"][0]["occurredAt"], "0001-01-01T00:00:00Z");
  // Other instants before 1678 cannot be held and fail the decode.
  EXPECT_FALSE(ConvertMapToEnactorStatus(J(R"({"errorSet":[{"occurredAt":"0001-01-01T00:00:01Z"}]})")).ok());
}

// The error must carry both the type being decoded and the text that could not be read as a time,
// so that a bad entry can be found from the message.
TEST(EnactorStatusTest, BadOccurredAtFailsWithTheTargetNamed) {
  auto r = ConvertMapToEnactorStatus(J(R"({"errorSet":[{"occurredAt":"yesterday"}]})"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("EnactorStatus"), std::string::npos);
  EXPECT_NE(r.error().text().find("yesterday"), std::string::npos);
}

// Fixes the fields it sets except for the values and the timestamp, so two entries differ just
// where a case makes them differ.
FailedOperation Entry(json values, std::string stamp = "20261215050000") {
  FailedOperation f;
  f.Operation.Verb = "create";
  f.Operation.Name = "n";
  f.Operation.ValueType = "yamlString";
  f.Operation.Values = std::move(values);
  f.Operation.Sequence = 2;
  f.CreateTimeStamp = std::move(stamp);
  return f;
}

// The want column is the number of entries left after the removal. [1.0,{"a":[2]}] equals
// [1,{"a":[2.0]}] because numbers compare by value, nested ones too, while null against [] and
// [1,2] against [2,1] do not match and leave the entry in place.
TEST(RetrySetTest, RemovalUsesDeepEquality) {
  struct Case {
    const char* name;
    std::vector<FailedOperation> set;
    FailedOperation remove;
    size_t want;
  } cases[] = {
      {"two equal entries both go", {Entry(J("[1]")), Entry(J("[1]"))}, Entry(J("[1]")), 0},
      {"null is not empty", {Entry(nullptr)}, Entry(json::array()), 1},
      {"numbers compare by value", {Entry(J("[1.0,{\"a\":[2]}]"))}, Entry(J("[1,{\"a\":[2.0]}]")), 0},
      {"timestamp differs", {Entry(J("[1]"), "20261215050001")}, Entry(J("[1]")), 1},
      {"object key differs", {Entry(J("[{\"a\":1}]"))}, Entry(J("[{\"b\":1}]")), 1},
      {"list order matters", {Entry(J("[1,2]"))}, Entry(J("[2,1]")), 1},
  };
  for (const auto& c : cases) {
    auto out = RemoveOperationFromRetrySet(c.set, c.remove);
    EXPECT_EQ(out.size(), c.want) << c.name;
  }
  // This entry differs from the removed one in RetryUntilSuccess alone, which is enough to keep
  // it.
  FailedOperation flagged = Entry(J("[1]"));
  flagged.Operation.RetryUntilSuccess = true;
  EXPECT_EQ(RemoveOperationFromRetrySet({flagged}, Entry(J("[1]"))).size(), 1u);
}

TEST(RetrySetTest, EmptiedSetIsWrittenAsEmptyArray) {
  EnactorStatus st;
  // The result has no entries, but assigning it still sets the optional list. That gives [] in the
  // output, where an unset RetrySet gives null.
  st.RetrySet = RemoveOperationFromRetrySet({Entry(J("[1]"))}, Entry(J("[1]")));
  auto m = ConvertEnactorStatusToMap(st);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE((*m)["retrySet"].is_array());
  EXPECT_TRUE((*m)["retrySet"].empty());
}

// The accepted ids have six parts between colons, with tolvane fourth and trellisCluster fifth,
// case included. The last part may be empty, as in a:b:c:tolvane:trellisCluster: with its trailing
// colon. Leaving out urn gives five parts and adding :x gives seven, and both fail.
TEST(TrellisTypeTest, Table) {
  struct Case {
    const char* id;
    bool want;
  } cases[] = {
      {"urn:vcloud:type:tolvane:trellisCluster:1.2.0", true},
      {"a:b:c:tolvane:trellisCluster:", true},
      {"vcloud:type:tolvane:trellisCluster:1.2.0", false},
      {"urn:vcloud:type:tolvane:trellisCluster:1.2.0:x", false},
      {"urn:vcloud:type:Tolvane:trellisCluster:1.2.0", false},
      {"urn:vcloud:type:tolvane:trelliscluster:1.2.0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTrellisEntityType(c.id), c.want) << c.id;
}

TEST(ModelErrorsTest, Messages) {
  EXPECT_EQ(UnsupportedVerbError{"patch"}.Error(), "unsupported verb: [patch]");
  UnsupportedValueTypeError e{"delete", "yamlString"};
  EXPECT_EQ(e.Error(), "unsupported value type [yamlString] for verb [delete]");
  EXPECT_EQ(NonTrellisEntityError{"urn:x"}.Error(), "Non TRELLIS entity type found: [urn:x]");
  EXPECT_EQ(EmptyYamlLinkListError().text(), "[EYL] empty yaml link list");
  // The typed error stays reachable inside the generic one, so a caller can ask for it by type and
  // read its fields instead of parsing the message.
  auto err = ToError(e);
  ASSERT_NE(err.detail<UnsupportedValueTypeError>(), nullptr);
  EXPECT_EQ(err.detail<UnsupportedValueTypeError>()->Verb, "delete");
}

// Value types are tied to verbs: k8sKind goes with delete but not with create, and yamlString with
// apply but not with delete. Verbs are case-sensitive, so Create is unknown.
TEST(VerbTableTest, Combinations) {
  EXPECT_TRUE(IsSupportedValueType("create", "yamlLink"));
  EXPECT_TRUE(IsSupportedValueType("apply", "yamlString"));
  EXPECT_TRUE(IsSupportedValueType("delete", "k8sKind"));
  EXPECT_FALSE(IsSupportedValueType("delete", "yamlString"));
  EXPECT_FALSE(IsSupportedValueType("create", "k8sKind"));
  EXPECT_FALSE(IsSupportedVerb("Create"));
}

TEST(TrellisEntityTest, DecodesTheWholeDocument) {
  auto e = DecodeTrellisEntityText(R"({"apiVersion":"v1","kind":"TrellisCluster",
    "metadata":{"name":"c1","orgName":"acme","virtualDataCenterName":"vdc","site":"https://s"},
    "spec":{"capiYaml":"a: b","enactor":{"operations":[{"verb":"create","sequence":1,"values":["x"]}]}},
    "status":{"trellis":{"phase":"up"},"enactor":{"lastAppliedSequence":1}}})");
  ASSERT_TRUE(e.ok()) << e.error().text();
  // JSON names and field names differ here: virtualDataCenterName lands in Vdc.
  EXPECT_EQ(e->Metadata.Vdc, "vdc");
  EXPECT_EQ(e->Spec.CapiYaml, "a: b");
  EXPECT_EQ((*e->Spec.ENACTOR.Operations)[0].Values[0], "x");
  EXPECT_EQ(e->Status.TRELLISStatus["phase"], "up");
  EXPECT_EQ(e->Status.ENACTORStatus.LastAppliedSequence, 1);
  // The first text is valid JSON with a string where an object belongs, while the second is cut
  // off and is not JSON at all. Both must come back as errors.
  EXPECT_FALSE(DecodeTrellisEntityText(R"({"spec":"x"})").ok());
  EXPECT_FALSE(DecodeTrellisEntityText(R"({"spec":)").ok());
}

}  // namespace
}  // namespace enactor::rde
