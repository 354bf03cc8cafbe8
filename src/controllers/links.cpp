#include "controllers/links.h"

#include <fmt/format.h>

#include "common/http/client.h"
#include "common/json.h"
#include "enactor/types.h"

namespace enactor::controllers {

namespace {

// The default client for links: no time limit of its own, connections reused across passes.
http::Client& LinkClient() {
  static http::Client client;
  return client;
}

}  // namespace

Result<std::vector<std::string>> extractYamlFromLinks(const Context& ctx, const nlohmann::json& values,
                                                      std::chrono::nanoseconds deadline) {
  if (!values.is_array() || values.empty()) return rde::EmptyYamlLinkListError();
  Context budget = ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(deadline));
  std::vector<std::string> texts;
  for (const auto& v : values) {
    if (!v.is_string()) {
      return Error(fmt::format("error occurred when converting interface [{}] to string", json::GoValue(v)));
    }
    const std::string& link = v.get_ref<const std::string&>();
    if (link.rfind("http://", 0) != 0 && link.rfind("https://", 0) != 0) {
      return Error(fmt::format("failed to create HTTP request for yamlLink [{}]: parse \"{}\": unsupported protocol "
                               "scheme or invalid URL",
                               link, link));
    }
    http::Request req;
    req.url = link;
    auto resp = LinkClient().Do(budget, req);
    if (!resp.ok()) {
      return Error::WithCause(
          fmt::format("error occurred when getting content from yamlLink [{}]: {}", link, resp.error().text()),
          resp.error());
    }
    if (resp->status != 200) {
      return Error(fmt::format("obtained unexpected response status code [{}] when fetching yamlLink [{}]. expected [{}]",
                               resp->status, link, 200));
    }
    texts.push_back(std::move(resp->body));
  }
  return texts;
}

}  // namespace enactor::controllers
