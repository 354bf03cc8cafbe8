// XML records of the session client: every input is decoded as each record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stratum/orbit/types/records.h"
#include "stratum/orbit/types/task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  // Each record type gets its own object, so what a failed decode left behind cannot reach the
  // next decoder.
  orbit::types::SupportedVersions versions;
  (void)versions.DecodeXml(body);
  orbit::types::OrgList orgs;
  (void)orgs.DecodeXml(body);
  orbit::types::Org org;
  (void)org.DecodeXml(body);
  orbit::types::QueryResultRecordsType query;
  // The records are walked only after a successful decode, looking up href on each one whatever
  // its name.
  if (query.DecodeXml(body)) {
    for (const auto& [name, records] : query.Records) {
      for (const auto& record : records) (void)record.Attr("href");
    }
  }
  orbit::types::Task task;
  // The JSON rendering likewise needs a decoded task.
  if (task.DecodeXml(body)) (void)task.IndentedJson();
  return 0;
}
