// `rde-enactor inspect NAMESPACE/NAME`: what an RDEEnactor's entity holds, read from the
// cluster side without touching anything. It reads the RDEEnactor and its credentials
// Secret, logs in to Stratum (a login is how a read is authorised) and reads the entity with
// one GET: no entity write, no version stamp, no change in the cluster. It prints the
// operation outcomes oldest first, the last applied sequence and its time, the retry set with
// how long each entry has been failing, the error and event sets, and the RDEEnactor's own
// status conditions beside them; `-o json` prints the same document for scripts.
//
// The same binary is a kubectl plugin when installed as `kubectl-rdeenactor`:
// `kubectl rdeenactor inspect NAMESPACE/NAME`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace enactor::cmd {

// The name the binary answers to as a kubectl plugin.
inline constexpr std::string_view kPluginName = "kubectl-rdeenactor";

// When the command line asks for a subcommand (the first argument is "inspect", or the
// program runs as the kubectl plugin), runs it and returns its exit status: 0 done, 1 failed
// (the cause on standard error), 2 a bad command line. nullopt: run the controller.
std::optional<int> RunSubcommand(std::string_view argv0, const std::vector<std::string>& args);

}  // namespace enactor::cmd
