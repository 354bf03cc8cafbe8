/*
 * Checks how HTTP responses and status objects from a Kubernetes API server become errors that
 * still carry the code, reason and causes. A proper Status body supplies its own message and
 * reason; for other bodies both are derived from the HTTP code. The structured part is looked up
 * through wrapping errors, and the predicates for "already exists", "not found" and "gone" depend
 * on it, not on the wording. The tests also cover the limit on the number of causes and errors
 * that arrive inside a watch.
 */
#include "kube/api_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace enactor::kube {
namespace {

TEST(ApiError, FromResponses) {
  struct Case {
    int code;
    // The cases differ in how much of the body can be used. The 422 has a reason but no message,
    // so just its text is generic. The empty 404 and the HTML of the 403 give text and reason from
    // the code. The 500 body holds a token, which must not get into the error text. The 418 body
    // is JSON of another kind and is ignored.
    std::string body, text, reason;
  };
  const std::vector<Case> cases = {
      {409,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"configmaps \"a\" already exists",)"
       R"("reason":"AlreadyExists","details":{"name":"a","kind":"configmaps"},"code":409})",
       "configmaps \"a\" already exists", "AlreadyExists"},
      {422, R"({"kind":"Status","code":422,"reason":"Invalid"})",
       "the server rejected our request due to an error in our request", "Invalid"},
      {404, "", "the server could not find the requested resource", "NotFound"},
      {403, "<html>denied</html>", "the server does not allow access to the requested resource", "Forbidden"},
      {500, "panic: token=abc123",
       "an error on the server (500 InternalError) has prevented the request from succeeding", "InternalError"},
      {418, "{\"kind\":\"Teapot\"}",
       "the server responded with the status code 418 but did not return more information", "Unknown"},
  };
  for (const auto& tc : cases) {
    Error e = ApiErrorFromResponse(tc.code, tc.body);
    EXPECT_EQ(e.text(), tc.text) << tc.code;
    const ApiStatus* s = ApiStatusOf(Error::Wrap("outer", e));
    ASSERT_NE(s, nullptr) << "the status is found through wrapping";
    EXPECT_EQ(s->code, tc.code);
    EXPECT_EQ(s->reason, tc.reason);
  }
  // The first case's body is used again, which ties this check to the row with the reason
  // "AlreadyExists".
  EXPECT_TRUE(IsAlreadyExists(ApiErrorFromResponse(409, cases[0].body)));
  EXPECT_FALSE(IsNotFound(Error("configmaps \"a\" not found"))) << "text alone is not a status";
}

// details.causes are kept in order (the apply conflict names each field and its manager there);
// entries that are not objects are skipped, and a server's endless list is cut.
TEST(ApiError, CausesAreKeptAndBounded) {
  // The plain string stands between two objects, so the test would fail if the first bad entry
  // ended the loop or left an empty cause in its place.
  nlohmann::json causes = nlohmann::json::array(
      {{{"reason", "FieldManagerConflict"}, {"message", "conflict with \"kubectl\" using v1"}, {"field", ".data.a"}},
       "not an object",
       {{"reason", "FieldManagerConflict"}, {"message", "conflict with \"helm\" using v1"}, {"field", ".data.b"}}});
  nlohmann::json status = {{"kind", "Status"},
                           {"code", 409},
                           {"reason", "Conflict"},
                           {"message", "Apply failed with 2 conflicts"},
                           {"details", {{"name", "a"}, {"kind", "configmaps"}, {"causes", causes}}}};
  const Error conflict = ApiErrorFromResponse(409, status.dump());
  const ApiStatus* s = ApiStatusOf(conflict);
  ASSERT_NE(s, nullptr);
  // Three entries went in and two remain; the second one is the object that followed the string.
  ASSERT_EQ(s->causes.size(), 2u);
  EXPECT_EQ(s->causes[0].field, ".data.a");
  EXPECT_EQ(s->causes[0].message, "conflict with \"kubectl\" using v1");
  EXPECT_EQ(s->causes[1].reason, "FieldManagerConflict");
  EXPECT_EQ(s->causes[1].field, ".data.b");

  // The limit keeps a huge answer from filling memory through its error: of 10000 entries,
  // kMaxCauses are kept.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 10000; ++i) many.push_back({{"reason", "FieldValueInvalid"}, {"field", std::to_string(i)}});
  status["details"]["causes"] = many;
  const Error endless = ApiErrorFromResponse(409, status.dump());
  s = ApiStatusOf(endless);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->causes.size(), ApiStatus::kMaxCauses);
}

TEST(ApiError, GoneFromAWatchErrorEvent) {
  // The raw string has its own delimiter because the message contains a closing bracket followed
  // by a quotation mark, which would end a plain one early.
  auto status = nlohmann::json::parse(
      R"j({"kind":"Status","status":"Failure","message":"too old resource version: 5 (9)","reason":"Expired","code":410})j");
  // The 0 given as HTTP code says nothing about the failure, so what makes this error "gone" has
  // to come from the status object. In a watch such errors arrive as events in a stream that was
  // itself answered successfully.
  Error e = ApiErrorFromStatus(status, 0);
  EXPECT_TRUE(IsGone(e));
  EXPECT_EQ(e.text(), "too old resource version: 5 (9)");
  EXPECT_FALSE(IsGone(ApiErrorFromResponse(404, "")));
}

}  // namespace
}  // namespace enactor::kube
