// The checks the Stratum fake runs on every write it accepts from the enactor, against the
// version stored just before it: the invariants of an entity's history.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

namespace stratumfake {

struct HistoryOptions {
  // Texts that must never be written (passwords, tokens); "***" is always refused.
  std::vector<std::string> secrets;
  std::size_t max_document_bytes = 512 * 1024;
  // How many outcomes status.enactor.operations keeps: when it holds this many, older
  // outcomes may have left the window.
  std::size_t outcome_window = 10;
};

// The write's kind by what it changed in status.enactor: "status" (outcomes, sequence,
// retry set), "errorSet", "eventSet", "version", or "none".
std::string WriterOf(const nlohmann::json& before, const nlohmann::json& after);

// The invariants `after` breaks as the next version of `before` (both entity documents):
// pairs of the invariant's name and what was seen. `base_sequence` is the last applied
// sequence the entity was seeded with (operations at or below it ran before the history).
// Invariants: "foreign-section" (a section other than spec.enactor and status.enactor
// changed), "sequence-down", "duplicate-outcome" (an operation without retryUntilSuccess
// has two outcomes), "missing-outcome" (an operation at or below lastAppliedSequence has
// none while the window still holds every outcome), "duplicate-record" (the write adds a
// record its error or event set already held), "redaction" ("***" or a secret written),
// "size".
std::vector<std::pair<std::string, std::string>> CheckWrite(const nlohmann::json& before, const nlohmann::json& after,
                                                            std::size_t after_bytes, const std::string& after_text,
                                                            long base_sequence, const HistoryOptions& options);

}  // namespace stratumfake
