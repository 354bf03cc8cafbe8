#include "support/world.h"

#include "kube/api_error.h"

namespace enactor::support {

namespace {

// Creates `obj` through `rest`; one that exists already is kept.
Status CreateOrKeep(kube::RestClient& rest, const Context& ctx, const kube::GroupVersionResource& gvr,
                    const std::string& ns, const nlohmann::json& obj) {
  auto r = rest.Create(ctx, gvr, ns, obj);
  if (!r.ok() && !kube::IsAlreadyExists(r.error())) return r.error();
  return OkStatus();
}

// Waits (at most 30 s) until the CRD `name` has condition Established; an empty string or
// what was last seen.
std::string WaitEstablished(kube::RestClient& rest, const Context& ctx, const std::string& name) {
  std::string seen;
  bool established = Eventually(
      [&] {
        auto crd = rest.Get(ctx, World::kCRDs, "", name);
        if (!crd.ok()) {
          seen = crd.error().text();
          return false;
        }
        seen = crd->value("status", nlohmann::json::object()).dump();
        for (const auto& c :
             crd->value("status", nlohmann::json::object()).value("conditions", nlohmann::json::array())) {
          if (c.value("type", "") == "Established" && c.value("status", "") == "True") return true;
        }
        return false;
      },
      std::chrono::seconds(30));
  return established ? "" : "the CRD " + name + " is not Established: " + seen;
}

}  // namespace

Status InstallEnactorCrd(kube::RestClient& rest, const Context& ctx) {
  return CreateOrKeep(rest, ctx, World::kCRDs, "", nlohmann::json::parse(fakes::kEnactorCrdJson));
}

Status SeedEnactor(kube::RestClient& rest, const Context& ctx, const std::string& ns, const std::string& name,
                   const EnactorRefs& refs, const nlohmann::json& secret) {
  if (auto st = CreateOrKeep(rest, ctx, World::kSecrets, ns, secret); !st.ok()) return st;
  auto created = CreateOnceServed(rest, ctx, World::kEnactors, ns, Enactor(ns, name, refs));
  if (!created.ok() && !kube::IsAlreadyExists(created.error())) return created.error();
  return OkStatus();
}

std::string World::Start(Backend backend, const std::string& dir, fakes::KubeSimOptions sim_options,
                         stratumfake::Options stratum_options, const std::string& overlay,
                         const std::vector<std::string>& namespaces) {
  WorldOptions o;
  o.backend = backend;
  o.dir = dir;
  o.sim = std::move(sim_options);
  o.stratum = std::move(stratum_options);
  o.overlay = overlay;
  o.namespaces = namespaces;
  return Start(o);
}

std::string World::Start(const WorldOptions& options) {
  backend_ = options.backend;
  dir_ = options.dir;
  std::filesystem::create_directories(dir_);
  switch (backend_) {
    case Backend::kSim:
      sim = std::make_unique<fakes::KubeSim>(options.sim);
      if (auto st = sim->Start(); !st.ok()) return "kube-sim: " + st.error().text();
      admin_kubeconfig = (std::filesystem::path(dir_) / "kubeconfig").string();
      if (auto st = sim->WriteKubeconfig(admin_kubeconfig); !st.ok()) return st.error().text();
      enactor_kubeconfig = admin_kubeconfig;
      break;
    case Backend::kExternal:
      admin_kubeconfig = enactor_kubeconfig = options.kubeconfig;
      break;
    case Backend::kReal:
      plane = std::make_unique<ControlPlane>();
      if (std::string err = plane->Start(dir_ + "/control-plane"); !err.empty()) return err;
      admin_kubeconfig = plane->admin_kubeconfig();
      break;
  }
  auto cfg = kube::LoadKubeconfig({admin_kubeconfig}, "", true);
  if (!cfg.ok()) return "admin kubeconfig: " + cfg.error().text();
  auto rc = kube::RestClient::New(*cfg);
  if (!rc.ok()) return "admin client: " + rc.error().text();
  rest = std::move(*rc);
  if (!real()) {
    // kube-sim gets its CRD here; another server has config/crd's from whoever runs it.
    if (auto st = backend_ == Backend::kSim ? InstallEnactorCrd(*rest, ctx) : OkStatus(); !st.ok()) {
      return "the CRD: " + st.error().text();
    }
    if (options.controller_namespace) EnsureNamespace(kControllerNamespace);
    for (const auto& ns : options.namespaces) EnsureNamespace(ns);
  } else {
    // The controller as an operator installs it: CRD, namespace, RBAC and Deployment (which
    // runs nowhere: there is no scheduler), then a token of its ServiceAccount.
    for (const auto& ns : options.namespaces) EnsureNamespace(ns);
    auto r = Kubectl({"apply", "--server-side", "-k", SourceDir() + "/" + options.overlay});
    if (r.exit_code != 0) return "kubectl apply -k " + options.overlay + ": " + r.output;
    if (std::string err = WaitEstablished(*rest, ctx, "rdeenactors.enactor.tolvane.com"); !err.empty()) return err;
    enactor_kubeconfig = dir_ + "/enactor.kubeconfig";
    if (std::string err = plane->TokenKubeconfig(kControllerNamespace, kControllerServiceAccount, enactor_kubeconfig);
        !err.empty()) {
      return err;
    }
  }
  stratum = std::make_unique<stratumfake::FakeStratum>(options.stratum);
  if (auto st = stratum->Start(); !st.ok()) return "stratum fake: " + st.error().text();
  return "";
}

void World::Stop() {
  if (stratum) stratum->Stop();
  if (sim) sim->Stop();
  if (plane) plane->Stop();
}

void World::EnsureNamespace(const std::string& ns) {
  nlohmann::json o = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
  (void)rest->Create(ctx, kNamespaces, "", o);
}

Status World::CreateServed(const kube::GroupVersionResource& gvr, const std::string& ns, const nlohmann::json& obj) {
  auto r = CreateOnceServed(*rest, ctx, gvr, ns, obj);
  if (!r.ok()) return r.error();
  return OkStatus();
}

void World::AddTenant(const std::string& password) {
  stratum->AddOrg({"acme", "", "Acme", {}});
  stratum->AddUser({"alice", "acme", password, {}});
}

Status World::SeedEnactor(const std::string& ns, const std::string& name, const std::string& rde_id,
                          nlohmann::json secret) {
  EnactorRefs refs;
  refs.rde_id = rde_id;
  refs.site = stratum->BaseUrl();
  return support::SeedEnactor(*rest, ctx, ns, name, refs, secret.is_null() ? CredentialsSecret(ns) : secret);
}

}  // namespace enactor::support
