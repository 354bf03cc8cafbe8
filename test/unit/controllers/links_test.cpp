#include "controllers/links.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace enactor::controllers {
namespace {

using namespace std::chrono;

class LinkServer {
 public:
  LinkServer() {
    svr_.Get("/a.yaml", [](const httplib::Request&, httplib::Response& res) { res.set_content("kind: A\n", "text/yaml"); });
    svr_.Get("/empty.yaml", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/yaml"); });
    svr_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/a.yaml"); });
    svr_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    svr_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(milliseconds(600));
      res.set_content("kind: S\n", "text/yaml");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  ~LinkServer() {
    svr_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server svr_;
  int port_;
  std::thread thread_;
};

TEST(LinksTest, FetchesInOrderAndFollowsRedirects) {
  LinkServer s;
  auto r = extractYamlFromLinks(Context::Background(),
                                nlohmann::json::array({s.Url("/a.yaml"), s.Url("/empty.yaml"), s.Url("/moved")}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (std::vector<std::string>{"kind: A\n", "", "kind: A\n"}));
}

TEST(LinksTest, FailuresNameTheLink) {
  LinkServer s;
  struct Case {
    nlohmann::json values;
    std::string want;
  } cases[] = {
      {nlohmann::json::array(), "[EYL] empty yaml link list"},
      {nlohmann::json::array({s.Url("/a.yaml"), s.Url("/missing")}),
       "obtained unexpected response status code [404] when fetching yamlLink [" + s.Url("/missing") + "]. expected [200]"},
      {nlohmann::json::array({5}), "error occurred when converting interface [5] to string"},
      {nlohmann::json::array({"file:///etc/passwd"}), "failed to create HTTP request for yamlLink [file:///etc/passwd]"},
      {nlohmann::json::array({"http://127.0.0.1:1/x"}), "error occurred when getting content from yamlLink [http://127.0.0.1:1/x]: "},
  };
  for (const auto& c : cases) {
    auto r = extractYamlFromLinks(Context::Background(), c.values);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << r.error().text();
  }
}

TEST(LinksTest, OneDeadlineCoversTheWholeList) {
  LinkServer s;
  // Each link alone fits in the budget; together they do not.
  auto r = extractYamlFromLinks(Context::Background(), nlohmann::json::array({s.Url("/slow"), s.Url("/slow")}),
                                milliseconds(1000));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("error occurred when getting content from yamlLink [" + s.Url("/slow") + "]"),
            std::string::npos);
  EXPECT_NE(r.error().text().find("deadline exceeded"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace enactor::controllers
