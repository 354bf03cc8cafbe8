/*
 * Runs the generated-style API client against a local scripted HTTP server and checks both the
 * requests it sends and how it turns answers into results or errors. A test gives the server a
 * handler, builds a client on its address, makes calls and then looks at the recorded request. The
 * larger tests follow one entity through read, take for edit, update and hand back, where the
 * client may reuse a kept version or document but must still return what the server sent. Handlers
 * read test variables by reference, so these are changed between calls, when no request is
 * running.
 */
#include "stratum/restclient/api_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "support/http_test_server.h"

namespace stratumswaggerclient_37_2 {
namespace {

// A scripted server on 127.0.0.1 that records what it was sent.
class Server {
 public:
  // A copy of the parts of a request, since httplib's own request object does not outlive its
  // handler.
  struct Seen {
    std::string method, path, body;
    httplib::Headers headers;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit Server(Handler h) : handler_(std::move(h)) {
    // The request is recorded before the handler answers, so once a client call has returned, last
    // and count already include it.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on server threads while the test reads the list. The lock covers the append
        // alone and is released before the scripted handler runs.
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.headers});
      }
      handler_(req, res);
    };
    svr_->Get(".*", record);
    svr_->Put(".*", record);
    svr_->Post(".*", record);
  }
  std::string base() const { return svr_.Url("/cloudapi"); }
  // Returns a copy, so later requests cannot change it. At least one request must have arrived, as
  // back() on an empty vector is undefined.
  Seen last() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.back();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.size();
  }

 private:
  Handler handler_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  enactor::support::HttpTestServer svr_;  // last: stopped before what its routes use
};

std::unique_ptr<APIClient> ClientFor(const Server& s) {
  Configuration cfg;
  cfg.BasePath = s.base();
  // Set as a default header, so requests are expected to carry it without the calls passing it.
  cfg.DefaultHeader["Authorization"] = "Bearer tok";
  cfg.HTTPClient = std::make_shared<enactor::http::Client>();
  return NewAPIClient(std::move(cfg));
}

const enactor::Context kCtx = enactor::Context::Background();

// A JSON type with a version parameter is decoded, while "text/json" is refused even though the
// bytes are the same. In both outcomes the caller can still reach the status and the tag.
TEST(GetDefinedEntityTest, DecodesByContentTypeAndAlwaysReturnsTheTag) {
  struct Case {
    const char* content_type;
    bool ok;
  } cases[] = {{"application/json;version=37.2", true}, {"text/json", false}};
  for (const auto& c : cases) {
    Server s([&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Etag", "\"tag-1\"");
      // The unknown member "extra" must not make decoding fail.
      res.set_content(R"({"id":"urn:e:1","name":"c","entity":{"a":1},"extra":true})", c.content_type);
    });
    auto api = ClientFor(s);
    auto r = api->DefinedEntityApi.GetDefinedEntity(kCtx, "urn:e:1", "");
    // ResponseOf is checked before the outcome, as it has to find the answer in a success and in
    // an error alike.
    const enactor::http::Response* answer = ResponseOf(r);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->headers.Get("Etag"), "\"tag-1\"");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->etag, "\"tag-1\"");
      EXPECT_EQ(r->entity.Entity["a"], 1);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "undefined response type");
      // This failure comes from the content type, not from the status, and carries no
      // GenericSwaggerError. Code that asks for the detail must expect null.
      EXPECT_EQ(r.error().detail<GenericSwaggerError>(), nullptr);
    }
    auto seen = s.last();
    EXPECT_EQ(seen.path, "/cloudapi/1.0.0/entities/urn:e:1");
    EXPECT_EQ(seen.headers.find("Accept")->second, "application/json;version=37.2");
    // An empty tenant leaves the header out rather than sending it empty.
    EXPECT_EQ(seen.headers.count("X-TOLVANE-AERIE-TENANT-CONTEXT"), 0u);
    EXPECT_EQ(seen.headers.find("Authorization")->second, "Bearer tok");
    EXPECT_EQ(seen.headers.find("User-Agent")->second, kUserAgent);
  }
}

// A read decodes each version once: the same tag and body give the very document decoded
// before; a new tag, the same tag with another body (a server that reuses tags, a stale
// answer), another entity or an answer without a tag are decoded anew. A copy taken from a
// shared read and edited leaves the shared document as it was.
TEST(ReadDefinedEntityTest, EachVersionIsDecodedOnce) {
  struct Answer {
    std::string id, etag, body;
  };
  struct Case {
    const char* name;
    Answer first, second;
    bool shared;  // the second read gives the first one's document
  };
  const std::string v1 = R"({"id":"urn:e:1","name":"c","entity":{"a":1}})";
  const std::string v2 = R"({"id":"urn:e:1","name":"c","entity":{"a":2}})";
  const std::string other = R"({"id":"urn:e:2","name":"d","entity":{"a":1}})";
  const Case cases[] = {
      {"same tag and body", {"urn:e:1", "\"t1\"", v1}, {"urn:e:1", "\"t1\"", v1}, true},
      {"a new tag", {"urn:e:1", "\"t1\"", v1}, {"urn:e:1", "\"t2\"", v2}, false},
      {"a new tag with the same body", {"urn:e:1", "\"t1\"", v1}, {"urn:e:1", "\"t2\"", v1}, false},
      {"the tag with another body", {"urn:e:1", "\"t1\"", v1}, {"urn:e:1", "\"t1\"", v2}, false},
      {"an older tag", {"urn:e:1", "\"t2\"", v2}, {"urn:e:1", "\"t1\"", v1}, false},
      {"another entity", {"urn:e:1", "\"t1\"", v1}, {"urn:e:2", "\"t1\"", other}, false},
      {"no tag", {"urn:e:1", "", v1}, {"urn:e:1", "", v1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler reads this pointer at request time, so moving it to the second answer changes
    // what the same server sends next.
    const Answer* next = &c.first;
    Server s([&](const httplib::Request&, httplib::Response& res) {
      if (!next->etag.empty()) res.set_header("Etag", next->etag);
      res.set_content(next->body, "application/json;version=37.2");
    });
    auto api = ClientFor(s);
    auto a = api->DefinedEntityApi.ReadDefinedEntity(kCtx, c.first.id, "");
    ASSERT_TRUE(a.ok()) << a.error().text();
    // A writer's copy, edited: the shared document does not change.
    DefinedEntity copy = *a->entity;
    copy.Entity["a"] = 99;
    next = &c.second;
    auto b = api->DefinedEntityApi.ReadDefinedEntity(kCtx, c.second.id, "");
    ASSERT_TRUE(b.ok()) << b.error().text();
    // This compares pointers, not contents. "A new tag with the same body" has equal contents but
    // still must give a separate document.
    EXPECT_EQ(a->entity == b->entity, c.shared);
    EXPECT_EQ(b->etag, c.second.etag);
    EXPECT_EQ(b->entity->Id, c.second.id);
    EXPECT_EQ(b->entity->Entity, nlohmann::json::parse(c.second.body)["entity"]);
    EXPECT_EQ(a->entity->Entity, nlohmann::json::parse(c.first.body)["entity"]);
    // An answer of the kept version's bytes is not copied, and the body of a version kept
    // is shared with the client.
    const bool same = !c.first.etag.empty() && c.first.id == c.second.id && c.first.body == c.second.body;
    EXPECT_EQ(b->response.body_is_expected, same);
    const bool kept = !c.second.etag.empty();
    ASSERT_EQ(b->kept_body != nullptr, kept);
    // The body sits in one of two places. A tagged answer has it in kept_body and leaves
    // response.body empty; an untagged one has a null kept_body and its text in response.body.
    // Check the pointer before reading it.
    EXPECT_EQ(kept ? *b->kept_body : b->response.body, c.second.body);
    EXPECT_EQ(b->response.body, kept ? "" : c.second.body);
    // The copying read gives the same document, as a copy of its own, and its answer whole.
    auto g = api->DefinedEntityApi.GetDefinedEntity(kCtx, c.second.id, "");
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->entity.Entity, b->entity->Entity);
    EXPECT_EQ(g->response.body, c.second.body);
    EXPECT_FALSE(g->response.body_is_expected);
  }
}

// A refused read or an answer that does not decode keeps the bytes it came with, also when
// they were the kept version's.
TEST(ReadDefinedEntityTest, FailedReadsKeepTheAnswerThatMatchedTheKeptVersion) {
  const std::string v1 = R"({"id":"urn:e:1","name":"c","entity":{"a":1}})";
  struct Case {
    const char* name;
    int status;
    const char* content_type;
    const char* text;
  };
  for (const Case& c : {Case{"refused", 500, "application/json;version=37.2", "500 Internal Server Error"},
                        Case{"not decoded", 200, "text/plain", "undefined response type"}}) {
    SCOPED_TRACE(c.name);
    // Null during the first read, which makes the client keep v1. Afterwards it selects the case,
    // which changes tag, status or type but sends the same bytes, so that they match the kept
    // version.
    const Case* now = nullptr;
    Server s([&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Etag", now ? "\"t2\"" : "\"t1\"");
      if (now) res.status = now->status;
      res.set_content(v1, now ? now->content_type : "application/json;version=37.2");
    });
    auto api = ClientFor(s);
    auto a = api->DefinedEntityApi.ReadDefinedEntity(kCtx, "urn:e:1", "");
    ASSERT_TRUE(a.ok()) << a.error().text();
    now = &c;
    auto b = api->DefinedEntityApi.ReadDefinedEntity(kCtx, "urn:e:1", "");
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().text(), c.text);
    const enactor::http::Response* answer = ResponseOf(b);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->status, c.status);
    // The bytes matched, so a successful read would have left this empty. A failed one must give
    // them back, or the caller would have an error without its text.
    EXPECT_EQ(answer->body, v1);
    EXPECT_FALSE(answer->body_is_expected);
    // Only the refused status puts the body into the error as well; a wrong content type is
    // reported without it.
    if (c.status >= 300) {
      EXPECT_EQ(SwaggerBody(ErrorOf(b)), v1);
    }
  }
}

// A writer edits the read's own entity when nothing else holds it (moved out, and no longer
// the client's kept version), else a copy; what it hands back, edited or not, and a kept
// version nobody holds are only material for the next decode, which gives the new version
// exactly as it was sent.
TEST(ReadDefinedEntityTest, WritersTakeTheReadAndHandItBack) {
  const std::string v1 = R"({"id":"urn:e:1","name":"c","entity":{"a":{"b":[1,2,"x"]},"s":"kept"}})";
  // Against v1 this drops a list element, changes another, keeps "s" and adds "t". Decoding over
  // an old document must therefore remove, replace and add.
  const std::string v2 = R"({"id":"urn:e:1","name":"c","entity":{"a":{"b":[1,"y"]},"s":"kept","t":-0.0}})";
  struct Case {
    const char* name;
    bool held_elsewhere;  // another holder of the first read's entity
    bool hand_back;       // the edited entity is handed back
  };
  for (const Case& c : {Case{"sole holder, handed back", false, true},
                        Case{"sole holder, not handed back", false, false}, Case{"held elsewhere", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string* next = &v1;
    Server s([&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Etag", next == &v1 ? "\"t1\"" : "\"t2\"");
      res.set_content(*next, "application/json;version=37.2");
    });
    auto api = ClientFor(s);
    auto a = api->DefinedEntityApi.ReadDefinedEntity(kCtx, "urn:e:1", "");
    ASSERT_TRUE(a.ok()) << a.error().text();
    // Taken before the edit, so that the read is no longer the sole holder when TakeForEdit
    // decides between moving and copying.
    std::shared_ptr<const DefinedEntity> other = c.held_elsewhere ? a->entity : nullptr;
    DefinedEntity edited = api->DefinedEntityApi.TakeForEdit(*a);
    EXPECT_EQ(edited.Entity, nlohmann::json::parse(v1)["entity"]);
    // For a sole holder the document has been moved out and the read is left with null, so its
    // entity must not be used afterwards. With another holder a copy was made and the read is
    // still whole.
    EXPECT_EQ(a->entity->Entity.is_null(), !c.held_elsewhere);
    // This edit would show up in the other holder if the two shared a document, and in the next
    // read if the handed-back one were taken for v1.
    edited.Entity["a"]["b"][0] = "edited";
    if (other) {
      EXPECT_EQ(other->Entity, nlohmann::json::parse(v1)["entity"]);
    }
    if (c.hand_back) api->DefinedEntityApi.KeepForReuse("urn:e:1", std::move(edited));
    // The same version again is decoded anew unless another holder kept it alive.
    auto again = api->DefinedEntityApi.ReadDefinedEntity(kCtx, "urn:e:1", "");
    ASSERT_TRUE(again.ok());
    // The server still sends the first tag and bytes. Serving the emptied or edited document for
    // them would be wrong, so v1 has to come back in full.
    EXPECT_EQ(again->entity->Entity, nlohmann::json::parse(v1)["entity"]);
    next = &v2;
    auto b = api->DefinedEntityApi.ReadDefinedEntity(kCtx, "urn:e:1", "");
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(b->entity->Entity, nlohmann::json::parse(v2)["entity"]);
    // -0.0 and 0.0 compare equal, so the check above cannot see a lost sign; signbit can.
    EXPECT_TRUE(std::signbit(b->entity->Entity["t"].get<double>()));
  }
}

// The version read back after a write, decoded into the document handed back, is the one
// the server stored, decoded as from nothing: list objects kept as written, changed by the
// server, or of kinds that do not read back as they were held.
TEST(ReadDefinedEntityTest, AVersionReadBackAfterItsWriteIsWhatWasStored) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;      // the writer's edit of the entity document
    std::function<std::string(std::string)> serve;  // what the server stores of its body
  };
  // The server stores the written body as it came, so any difference on reading back comes from
  // the client.
  const auto as_sent = [](std::string body) { return body; };
  const std::vector<Case> cases = {
      {"as sent",
       [](nlohmann::json& d) {
         d["ops"].push_back({{"n", 3}});
       },
       as_sent},
      {"changed by the server",
       [](nlohmann::json& d) {
         d["ops"].push_back({{"n", 3}});
       },
       [](std::string body) { return body.replace(body.find(R"({"n":1})"), 7, R"({"n":10})"); }},
      {"a signed integer", [](nlohmann::json& d) { d["ops"][0]["n"] = std::int64_t{1}; }, as_sent},
      {"a whole float", [](nlohmann::json& d) { d["ops"][1]["n"] = 2.0; }, as_sent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stored = R"({"id":"urn:e:1","name":"c","entity":{"ops":[{"n":1},{"n":2}],"s":"x"}})";
    int version = 1;
    Server s([&](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "PUT") {
        // Version starts at 1 and rises with each write, so writes one and two arrive at versions
        // 1 and 2, and the third at 3.
        stored = version == 3 ? c.serve(req.body) : req.body;  // the third write is the case's
        ++version;
      }
      res.set_header("Etag", "\"" + std::to_string(version) + "\"");
      res.set_content(stored, "application/json;version=37.2");
    });
    auto api = ClientFor(s);
    // Two writes of the same lists, so that the memo holds their objects, then the third.
    for (int round = 0; round < 3; ++round) {
      auto read = api->DefinedEntityApi.ReadDefinedEntity(kCtx, "urn:e:1", "");
      ASSERT_TRUE(read.ok()) << read.error().text();
      DefinedEntity edited = api->DefinedEntityApi.TakeForEdit(*read);
      // The first two rounds write the document unedited; the case's edit belongs to the third.
      if (round == 2) c.edit(edited.Entity);
      // TakeForEdit takes the document but leaves the tag in the read, which is needed here
      // because an update with an empty tag is refused.
      auto write = api->DefinedEntityApi.UpdateDefinedEntity(kCtx, edited, read->etag, "urn:e:1", "", false);
      ASSERT_TRUE(write.ok()) << write.error().text();
      // Handing back moves the entity away, so it must come after the update that encodes it.
      api->DefinedEntityApi.KeepForReuse("urn:e:1", std::move(edited));
    }
    auto back = api->DefinedEntityApi.ReadDefinedEntity(kCtx, "urn:e:1", "");
    ASSERT_TRUE(back.ok()) << back.error().text();
    // The reference is decoded from the stored text with no earlier document to build on.
    auto fresh = DecodeDefinedEntityJson(stored);
    ASSERT_TRUE(fresh.ok());
    // The JSON library's own == treats signed and unsigned 1, or 2 and 2.0, as equal and would let
    // the last two cases pass unnoticed.
    EXPECT_TRUE(enactor::json::Identical(back->entity->Entity, fresh->Entity))
        << back->entity->Entity.dump() << " vs " << fresh->Entity.dump();
  }
}

TEST(GetDefinedEntityTest, TenantContextAndEscapedIdentifier) {
  Server s([](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  auto api = ClientFor(s);
  auto r = api->DefinedEntityApi.GetDefinedEntity(kCtx, "a/b?c#d e", "urn:org:1");
  ASSERT_FALSE(r.ok());
  // The error text is the status line; the server's own words are found in the body of the error.
  EXPECT_EQ(r.error().text(), "404 Not Found");
  ASSERT_NE(ResponseOf(r), nullptr);
  EXPECT_EQ(ResponseOf(r)->status, 404);
  EXPECT_EQ(SwaggerBody(ErrorOf(r)), "not here");
  auto* gse = r.error().detail<GenericSwaggerError>();
  ASSERT_NE(gse, nullptr);
  EXPECT_EQ(gse->Body(), "not here");
  // The answer is plain text with status 404, so there is a body but no decoded model, and the
  // model must be tested before use.
  EXPECT_FALSE(gse->Model().has_value());
  auto seen = s.last();
  EXPECT_EQ(seen.headers.find("X-TOLVANE-AERIE-TENANT-CONTEXT")->second, "urn:org:1");
  // An unescaped slash, question mark or hash would end the segment or the path early. Colons and
  // "@" are allowed in a segment and stay, so entity identifiers remain readable.
  EXPECT_EQ(EscapePathSegment("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
  EXPECT_EQ(EscapePathSegment("urn:vcloud:entity:tolvane:x:1@a"), "urn:vcloud:entity:tolvane:x:1@a");
}

// The server echoes the body, so one call checks both the encoding and the decoding.
TEST(UpdateDefinedEntityTest, EncodesTheBodyExactly) {
  Server s([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/json;version=37.2");
  });
  auto api = ClientFor(s);
  DefinedEntity e;
  e.Id = "urn:e:1";
  e.Entity = nlohmann::json::parse(R"({"b":"<x>&","a":[1,2.5]})");
  e.Org = EntityReference{"acme", ""};
  auto r = api->DefinedEntityApi.UpdateDefinedEntity(kCtx, e, "\"t\"", "urn:e:1", "urn:org:1");
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto seen = s.last();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body,
            "{\"id\":\"urn:e:1\",\"name\":\"\",\"entity\":{\"a\":[1,2.5],\"b\":\"\\u003cx\\u003e\\u0026\"},"
            "\"org\":{\"name\":\"acme\"}}\n");
  EXPECT_EQ(seen.headers.find("If-Match")->second, "\"t\"");
  EXPECT_EQ(seen.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(r->entity.Entity["b"], "<x>&");
  DefinedEntity empty;
  // An empty id is omitted, but name and entity are written even when unset, as "" and null.
  EXPECT_EQ(EncodeDefinedEntity(empty), "{\"name\":\"\",\"entity\":null}\n");
}

// A 400 with a JSON body gives a decoded model. If that body does not parse, the parse error takes
// the place of the status text. The 500 gets no model although its body has the same form.
TEST(UpdateDefinedEntityTest, ErrorStatusesAndModels) {
  struct Case {
    int status;
    const char* body;
    const char* content_type;
    const char* text;
    bool model;
  } cases[] = {
      {412, "stale", "text/plain", "412 Precondition Failed", false},
      {400, R"({"minorErrorCode":"BAD_REQUEST","message":"bad entity"})", "application/json", "400 Bad Request", true},
      {400, "<<not json", "application/json", "invalid character '<'", false},
      {500, R"({"minorErrorCode":"X","message":"m"})", "application/json", "500 Internal Server Error", false},
  };
  for (const auto& c : cases) {
    Server s([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, c.content_type);
    });
    auto api = ClientFor(s);
    auto r = api->DefinedEntityApi.UpdateDefinedEntity(kCtx, DefinedEntity{}, "t", "id", "");
    ASSERT_FALSE(r.ok()) << c.status;
    // A partial match, as the parse error may hold more than the part listed.
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    ASSERT_NE(ResponseOf(r), nullptr);
    EXPECT_EQ(ResponseOf(r)->status, c.status);
    auto* gse = r.error().detail<GenericSwaggerError>();
    ASSERT_NE(gse, nullptr);
    // The raw body is kept in each case, also when decoding it failed, so the server's answer is
    // not lost.
    EXPECT_EQ(gse->Body(), c.body);
    EXPECT_EQ(gse->Model().has_value(), c.model);
    if (c.model) {
      EXPECT_EQ(gse->Model()->MinorErrorCode, "BAD_REQUEST");
      EXPECT_EQ(gse->Model()->Message, "bad entity");
    }
  }
}

// The tag is sent as If-Match, which lets the server refuse a write based on an old version.
// Without one that check is gone, so the call stops before sending and there is no answer for
// ResponseOf to find.
TEST(UpdateDefinedEntityTest, EmptyTagIsRefusedBeforeAnyRequest) {
  Server s([](const httplib::Request&, httplib::Response&) {});
  auto api = ClientFor(s);
  auto r = api->DefinedEntityApi.UpdateDefinedEntity(kCtx, DefinedEntity{}, "", "id", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "etag is empty when updating defined entity");
  EXPECT_EQ(ResponseOf(r), nullptr);
  EXPECT_EQ(s.count(), 0u);
}

TEST(InvokeBehaviorTest, AcceptedAndFailed) {
  // Captured by reference, so setting it to 500 later changes the second answer of the same
  // server.
  int status = 202;
  Server s([&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", "https://s/api/task/1");
    res.set_content("body", "text/plain");
  });
  auto api = ClientFor(s);
  auto r = api->DefinedInterfaceBehaviorsApi.InvokeDefinedEntityBehavior(kCtx, "urn:e:1", "urn:b:1");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The task's address comes in a header, set as "Location" and found as "location": the lookup
  // ignores case.
  EXPECT_EQ(r->response.headers.Get("location"), "https://s/api/task/1");
  // The server did send "body", but an accepted call does not hand it over. The failed call below
  // keeps it in its error.
  EXPECT_EQ(r->response.body, "");
  auto seen = s.last();
  EXPECT_EQ(seen.path, "/cloudapi/1.0.0/entities/urn:e:1/behaviors/urn:b:1/invocations");
  EXPECT_EQ(seen.headers.find("Accept")->second, "*_/_*;version=37.2");
  status = 500;
  auto failed = api->DefinedInterfaceBehaviorsApi.InvokeDefinedEntityBehavior(kCtx, "urn:e:1", "urn:b:1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "500 Internal Server Error");
  EXPECT_EQ(failed.error().detail<GenericSwaggerError>()->Body(), "body");
  ASSERT_NE(ResponseOf(failed), nullptr);
  EXPECT_EQ(ResponseOf(failed)->status, 500);
}

TEST(DefinedEntityCodecTest, BadBodiesAreErrors) {
  // Covers empty text, a top-level list, wrong types for entity, name and org, and text that is
  // cut off.
  for (const char* text : {"", "[1]", R"({"entity":"x"})", R"({"name":5})", R"({"org":"x"})", "{\"id\":"}) {
    EXPECT_FALSE(DecodeDefinedEntityJson(text).ok()) << text;
  }
  // The first number is above the signed 64-bit maximum of 9223372036854775807 but fits unsigned.
  // The second is 2^53 + 1, which a double would round to 9007199254740992, so finding it
  // unchanged shows that it did not pass through one.
  auto big = DecodeDefinedEntityJson(R"({"entity":{"n":12345678901234567890,"m":9007199254740993}})");
  ASSERT_TRUE(big.ok());
  EXPECT_NE(EncodeDefinedEntity(*big).find("\"m\":9007199254740993"), std::string::npos);
}

TEST(DefinedEntityCodecTest, TrailingSlashInServerAddressIsKept) {
  Server s([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  Configuration cfg;
  std::string base = s.base();
  // The 9 is the length of "/cloudapi", which is cut off and put back with two slashes. The
  // request must then start with both, as joining the path must not merge them.
  cfg.BasePath = base.substr(0, base.size() - 9) + "//cloudapi";
  cfg.HTTPClient = std::make_shared<enactor::http::Client>();
  auto api = NewAPIClient(cfg);
  auto r = api->DefinedEntityApi.GetDefinedEntity(kCtx, "x", "");
  EXPECT_EQ(s.last().path, "//cloudapi/1.0.0/entities/x");
}

}  // namespace
}  // namespace stratumswaggerclient_37_2
