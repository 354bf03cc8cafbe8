// The session bundle's settings for a user of the organisation "acme" on a Stratum fake.
#pragma once

#include <string>

#include "stratum/sdk/session.h"

namespace enactor::support {

inline stratumsdk::SessionSettings AcmeSession(const std::string& base_url, const std::string& user,
                                               const std::string& password) {
  stratumsdk::SessionSettings s;
  s.host = base_url;
  s.org_name = s.user_default_org = "acme";
  s.user = user;
  s.password = password;
  return s;
}

}  // namespace enactor::support
