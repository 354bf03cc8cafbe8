// Kubernetes layer: YAML split + convert of a 1,000-object manifest, RESTMapper
// look-ups, and discovery loads against kube-sim on loopback.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "fakes/kube/kube_sim.h"
#include "kube/discovery.h"
#include "kube/rest_client.h"
#include "kube/yaml.h"

namespace {

using namespace enactor;

// 1,000 documents alternating a ConfigMap and a Deployment of typical size.
std::string Manifest(int objects) {
  std::string out;
  // Each index adds one document and its closing ---, so the text ends with a separator after the
  // last object.
  for (int i = 0; i < objects; ++i) {
    if (i % 2 == 0) {
      // Doubled braces are fmt's escape: {{app: web}} comes out as the YAML flow map {app: web}.
      // The {0} form lets the single argument i fill more than one place, here the name and the
      // index label.
      out += fmt::format(R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: config-{0}
  namespace: apps
  labels: {{app: web, tier: "front", index: "{0}"}}
data:
  enabled: "true"
  replicas: "3"
  settings.yaml: |
    server:
      port: 8080
      timeout: 30s
    features: [a, b, c]
---
)",
                         i);
    } else {
      // The anchor &labels and its alias *labels give each Deployment a reference that has to be
      // resolved during conversion. The quoted "no" and "0.75" are strings in YAML and must not
      // turn into a boolean or a number.
      out += fmt::format(R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: web-{0}
  namespace: apps
  annotations:
    example.com/revision: "{0}"
spec:
  replicas: 3
  selector:
    matchLabels: &labels
      app: web-{0}
  template:
    metadata:
      labels: *labels
    spec:
      containers:
      - name: web
        image: registry.example/web:1.2.{0}
        ports:
        - containerPort: 8080
          protocol: TCP
        resources:
          limits: {{cpu: 500m, memory: 128Mi}}
        env:
        - name: DEBUG
          value: "no"
        - name: RATIO
          value: "0.75"
---
)",
                         i);
    }
  }
  return out;
}

// The manifest is built once ahead of the loop, so formatting it is not part of the measured time.
void BM_YamlSplitAndConvert1000(benchmark::State& state) {
  const std::string text = Manifest(1000);
  for (auto _ : state) {
    auto docs = kube::SplitYamlDocuments(text);
    if (!docs.ok()) state.SkipWithError(docs.error().text().c_str());
    size_t n = 0;
    for (const auto& d : *docs) {
      auto j = kube::YamlToJson(d);
      if (!j.ok()) state.SkipWithError(j.error().text().c_str());
      n += j->size();
    }
    // Adding every object's size to n and passing n on here keeps the compiler from dropping the
    // conversions as unused work.
    benchmark::DoNotOptimize(n);
  }
  // The 1000 has to match the argument given to Manifest above, or the items per second are wrong.
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_YamlSplitAndConvert1000)->Unit(benchmark::kMillisecond);

// Splits the same text as the benchmark above without converting it, so the gap between the two is
// roughly the cost of conversion. This one reports microseconds and the other milliseconds, so
// bring them to one unit before comparing.
void BM_YamlSplitOnly1000(benchmark::State& state) {
  const std::string text = Manifest(1000);
  for (auto _ : state) {
    auto docs = kube::SplitYamlDocuments(text);
    benchmark::DoNotOptimize(docs.ok());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_YamlSplitOnly1000)->Unit(benchmark::kMicrosecond);

// A discovery result the size of a busy cluster: 40 groups x 3 versions x 8 kinds.
std::vector<kube::APIResource> SyntheticResources() {
  // Yields 40 x 3 x 8 = 960 entries with the kind varying fastest: index 0 is Kind0 of
  // group0.example.com v1, index 8 is Kind0 of v2, and index 24 starts group1.
  std::vector<kube::APIResource> out;
  for (int g = 0; g < 40; ++g) {
    for (int v = 0; v < 3; ++v) {
      for (int k = 0; k < 8; ++k) {
        kube::APIResource r;
        r.group = fmt::format("group{}.example.com", g);
        r.version = fmt::format("v{}", v + 1);
        r.kind = fmt::format("Kind{}", k);
        r.name = fmt::format("kind{}s", k);
        r.namespaced = k % 2 == 0;
        out.push_back(r);
      }
    }
  }
  return out;
}

void BM_RESTMapperLookupHit(benchmark::State& state) {
  auto resources = SyntheticResources();
  // The loader holds resources by reference and returns a copy of it at each call, so the vector
  // must outlive the mapper and stay unchanged while the loop below reads from it.
  kube::RESTMapper mapper([&](const Context&) -> Result<std::vector<kube::APIResource>> { return resources; });
  auto ctx = Context::Background();
  size_t i = 0;
  for (auto _ : state) {
    // Steps through the entries in turn and wraps after 960, so every look-up names a pair that
    // exists, such as group0.example.com/v1 with Kind0, and no single entry is favoured.
    const auto& r = resources[i++ % resources.size()];
    auto m = mapper.MappingFor(ctx, r.group + "/" + r.version, r.kind);
    benchmark::DoNotOptimize(m.ok());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RESTMapperLookupHit);

void DiscoveryLoad(benchmark::State& state, bool aggregated) {
  fakes::KubeSim sim;
  // Nothing can be loaded without the sim, so the run is marked as skipped and left before the
  // client is made.
  if (!sim.Start().ok()) {
    state.SkipWithError("kube-sim did not start");
    return;
  }
  kube::RestConfig cfg;
  cfg.host = sim.url();
  auto client = kube::RestClient::New(cfg);
  kube::Discovery discovery(**client);
  discovery.set_prefer_aggregated(aggregated);
  auto ctx = Context::Background();
  size_t n = 0;
  for (auto _ : state) {
    auto r = discovery.ServerResources(ctx);
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
    // Overwritten on each iteration, so the resources counter shows the size of the last load and
    // not a sum.
    n = r->size();
  }
  state.counters["resources"] = static_cast<double>(n);
  // Read once after the loop and not divided by the iterations, so it covers the whole run. It has
  // to come before the reset below, which destroys the client.
  state.counters["connections"] = static_cast<double>((*client)->http_client().ConnectionsOpened());
  // The client goes while the sim is still up, so it never outlives the server it talks to.
  client->reset();
  sim.Stop();
}
void BM_DiscoveryAggregated(benchmark::State& state) { DiscoveryLoad(state, true); }
void BM_DiscoveryPerGroupVersion(benchmark::State& state) { DiscoveryLoad(state, false); }
BENCHMARK(BM_DiscoveryAggregated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiscoveryPerGroupVersion)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
