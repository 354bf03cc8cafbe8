#include "controllers/links.h"

#include <fmt/format.h>

#include <memory>

#include "common/http/url_parts.h"
#include "common/json.h"
#include "rde/types.h"

namespace enactor::controllers {

namespace {

constexpr const char* kLinkLocalRefusal =
    "link fetches refuse link-local and metadata addresses; --allow-link-local-links allows them";

}  // namespace

std::shared_ptr<http::Client> NewLinkClient(const LinkFetchSettings& settings) {
  http::ClientOptions o;
  o.max_body_bytes = settings.max_bytes;
  if (!settings.allow_link_local) o.address_guard.refuse = http::LinkLocalAndMetadataNetworks();
  o.address_guard.refuse.insert(o.address_guard.refuse.end(), settings.also_refuse.begin(), settings.also_refuse.end());
  o.address_guard.refusal = kLinkLocalRefusal;
  return std::make_shared<http::Client>(o);
}

Result<std::vector<std::string>> extractYamlFromLinks(const Context& ctx, const nlohmann::json& values,
                                                      http::Client& client, std::chrono::nanoseconds deadline) {
  if (!values.is_array() || values.empty()) return rde::EmptyYamlLinkListError();
  Context budget = ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(deadline));
  std::vector<std::string> texts;
  for (const auto& v : values) {
    if (!v.is_string()) {
      return Error(fmt::format("error occurred when converting interface [{}] to string", json::GoValue(v)));
    }
    const std::string& link = v.get_ref<const std::string&>();
    // A link may carry credentials ("https://user:token@host/..."); messages never repeat them.
    std::string shown = http::RedactUrl(link);
    if (link.rfind("http://", 0) != 0 && link.rfind("https://", 0) != 0) {
      return Error(
          fmt::format("failed to create HTTP request for yamlLink [{}]: parse \"{}\": unsupported protocol "
                      "scheme or invalid URL",
                      shown, shown));
    }
    http::Request req;
    req.url = link;
    auto resp = client.Do(budget, req);
    if (!resp.ok()) {
      return Error::WithCause(
          fmt::format("error occurred when getting content from yamlLink [{}]: {}", shown, resp.error().text()),
          resp.error());
    }
    if (resp->status != 200) {
      return Error(
          fmt::format("obtained unexpected response status code [{}] when fetching yamlLink [{}]. expected [{}]",
                      resp->status, shown, 200));
    }
    texts.push_back(std::move(resp->body));
  }
  return texts;
}

}  // namespace enactor::controllers
