// kube-sim: the in-memory Kubernetes API server of the tests, as a process.
//   kube-sim [--port N] [--write-kubeconfig PATH] [--tls] [--require-token TOKEN]
//            [--crd-establish-delay SECONDS] [--page-continue-ttl SECONDS] [--apply FILE]...
// Prints "listening on URL" when it accepts requests (after the --apply files are in, in
// order: each document server-side applied, a CRD's kind served before the next document)
// and stops on SIGTERM or SIGINT.
#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "common/thread_stack.h"
#include "fakes/kube/kube_sim.h"
#include "kube/discovery.h"
#include "kube/object_client.h"
#include "kube/rest_client.h"
#include "kube/yaml.h"

namespace {

// Server-side applies every document of `files`, in order, as the field manager "kube-sim".
enactor::Status ApplyFiles(const enactor::fakes::KubeSim& sim, const std::vector<std::string>& files) {
  using enactor::Error;
  enactor::kube::RestConfig config;
  config.host = sim.url();
  config.tls.ca_pem = sim.ca_pem();
  config.qps = 0;
  auto rest = enactor::kube::RestClient::New(config);
  if (!rest.ok()) return rest.error();
  enactor::kube::Discovery discovery(**rest);
  auto mapper = enactor::kube::RESTMapper::ForDiscovery(discovery);
  enactor::kube::ObjectClient objects(**rest, *mapper);
  const auto ctx = enactor::Context::Background().WithTimeout(std::chrono::seconds(30));
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error("cannot read " + file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    enactor::kube::YamlReader reader(all);
    for (;;) {
      auto doc = reader.Next();
      if (!doc.ok()) return Error::Wrap(file, doc.error());
      if (!doc->has_value()) break;
      auto obj = enactor::kube::YamlToJson(**doc);
      if (!obj.ok()) return Error::Wrap(file, obj.error());
      enactor::kube::ApplyOptions how;
      how.field_manager = "kube-sim";
      if (auto applied = objects.Apply(ctx, *obj, how); !applied.ok()) {
        return Error::Wrap(file + ": document " + std::to_string(reader.document_number()), applied.error());
      }
    }
  }
  return enactor::OkStatus();
}

}  // namespace

int main(int argc, char** argv) {
  enactor::SetThreadStackSize();  // deep documents from clients are copied recursively
  CLI::App app{"In-memory Kubernetes API server for tests and demos"};
  int port = 0;
  std::string kubeconfig;
  bool tls = false;
  std::string token;
  double establish_delay = 0, continue_ttl = 0;
  app.add_option("--port", port, "port to listen on (0 picks a free port)")->check(CLI::Range(0, 65535));
  app.add_option("--write-kubeconfig", kubeconfig, "write a kubeconfig that points at the server to this path");
  app.add_flag("--tls", tls, "serve HTTPS with a generated certificate (the kubeconfig carries its CA)");
  app.add_option("--require-token", token,
                 "accept only requests with \"Authorization: Bearer TOKEN\" (the kubeconfig carries it)");
  app.add_option("--crd-establish-delay", establish_delay,
                 "seconds a new CustomResourceDefinition stays not Established (its resources answer 404)")
      ->check(CLI::Range(0.0, 3600.0));
  app.add_option("--page-continue-ttl", continue_ttl,
                 "seconds a list's continue token stays usable before it expires (0: never)")
      ->check(CLI::Range(0.0, 86400.0));
  std::vector<std::string> apply;
  app.add_option("--apply", apply, "server-side apply every document of this YAML file at start (repeatable)")
      ->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);

  // Signals are taken by sigwait below, so block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  enactor::fakes::KubeSimOptions options;
  options.port = port;
  options.tls = tls;
  options.token = token;
  auto millis = [](double seconds) { return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)); };
  options.crd_establish_delay = millis(establish_delay);
  options.continue_ttl = millis(continue_ttl);
  enactor::fakes::KubeSim sim(options);
  if (auto s = sim.Start(); !s.ok()) {
    std::cerr << "kube-sim: " << s.error().text() << "\n";
    return 1;
  }
  if (!kubeconfig.empty()) {
    if (auto s = sim.WriteKubeconfig(kubeconfig); !s.ok()) {
      std::cerr << "kube-sim: " << s.error().text() << "\n";
      return 1;
    }
  }
  if (auto s = ApplyFiles(sim, apply); !s.ok()) {
    std::cerr << "kube-sim: " << s.error().text() << "\n";
    sim.Stop();
    return 1;
  }
  std::cout << "listening on " << sim.url() << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  sim.Stop();
  return 0;
}
