/*
 * Describes the logged-in session for the SDK log and works out the server's version and build
 * date. LogSessionInfo drives it: GetExtendedSessionInfo reads the current session, then the
 * server version, then the rights of the user's roles, and IndentedJson turns the record into
 * text. The version comes through a chain in which GetStratumFullVersion parses what
 * GetStratumVersion cuts out of the admin description, while ParseBuildDate tries one date layout
 * after another. The credential flags it reports are set during login, so it belongs after that.
 */
#include "stratum/orbit/session_info.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/strings.h"
#include "stratum/orbit/log/sdk_log.h"
#include "stratum/orbit/stratum_client.h"

namespace orbit {

using enactor::Error;
using enactor::Result;
using SysTime = std::chrono::system_clock::time_point;

namespace {

// Month by English name or three-letter abbreviation (any case); 0 when unknown.
int MonthNumber(std::string_view name) {
  static constexpr std::array<const char*, 12> kNames = {"january",   "february", "march",    "april",
                                                         "may",       "june",     "july",     "august",
                                                         "september", "october",  "november", "december"};
  std::string lower = enactor::Lower(name);
  if (lower.size() < 3) return 0;
  for (size_t i = 0; i < kNames.size(); ++i) {
    std::string_view full = kNames[i];
    // Accepts the full name or its first three letters, plus "sept" for index 8, so "Sept" gives 9
    // just as "Sep" does.
    if (lower == full || lower == full.substr(0, 3) || (lower == "sept" && i == 8)) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Zone text -> offset east of UTC in minutes. Named zones other than UTC/GMT/Z are read as UTC.
Result<int> ZoneOffset(const std::string& zone) {
  if (zone.empty() || zone == "Z" || zone == "UTC" || zone == "GMT") return 0;
  if (zone[0] == '+' || zone[0] == '-') {
    // Dropping the colon lets "+05:30" and "+0530" share one path: "0530" becomes 5 * 60 + 30 =
    // 330 minutes, negated for a leading minus.
    std::string digits;
    for (char c : zone.substr(1)) {
      if (c != ':') digits.push_back(c);
    }
    // The length test comes before the two substr calls, which need exactly two digits for hours
    // and two for minutes.
    if (digits.size() != 4) return Error(fmt::format("unknown time zone offset {}", zone));
    int minutes = std::stoi(digits.substr(0, 2)) * 60 + std::stoi(digits.substr(2, 2));
    return zone[0] == '-' ? -minutes : minutes;
  }
  return 0;
}

// The pieces of a date before they are checked. The zero defaults mean that a date without a time
// of day stands for midnight.
struct Parts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string fraction, zone;
};

// Checks the pieces and joins them into one UTC time point; `text` is the full input and serves
// the error messages.
Result<SysTime> Compose(const Parts& p, std::string_view text) {
  using namespace std::chrono;
  year_month_day ymd{year{p.year}, month{static_cast<unsigned>(p.month)}, day{static_cast<unsigned>(p.day)}};
  // Refuses days that the calendar lacks, such as 30 February, before sys_days is computed from
  // them.
  if (!ymd.ok()) return Error(fmt::format("{} is not a calendar date", text));
  // Second 60 is let through for leap seconds; the addition below carries it into the next minute.
  if (p.hour > 23 || p.minute > 59 || p.second > 60) return Error(fmt::format("{} is not a time of day", text));
  auto offset = ZoneOffset(p.zone);
  if (!offset) return offset.error();
  // The offset counts minutes east of UTC, so it is subtracted: 09:16 at "+02:00" has offset 120
  // and becomes 07:16 UTC.
  SysTime t = sys_days(ymd) + hours(p.hour) + minutes(p.minute) + seconds(p.second) - minutes(*offset);
  if (!p.fraction.empty()) {
    // Scales the fraction to nanoseconds by cutting or zero-padding it to nine digits: "5" becomes
    // "500000000", half a second. The cut also keeps long fractions within the range of stoll.
    std::string ns = p.fraction.substr(0, 9);
    ns.append(9 - ns.size(), '0');
    // The cast is needed because the clock's tick may be coarser than a nanosecond; digits below
    // the tick are dropped.
    t += duration_cast<system_clock::duration>(nanoseconds(std::stoll(ns)));
  }
  return t;
}

// RE2 leaves an empty string for an optional group that took no part in the match, and std::stoi
// would throw on that.
int Num(const std::string& s) { return s.empty() ? 0 : std::stoi(s); }

}  // namespace

Result<SysTime> ParseBuildDate(std::string_view input) {
  std::string text(input);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  // Time of day with optional seconds, fraction and zone; shared by the layouts below.
  static const std::string kTime =
      R"((?:[T ]+(\d{1,2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?\s*(Z|UTC|GMT|[+-]\d{2}:?\d{2}|[A-Z]{3,4})?)";
  // kTime adds five groups (hour, minute, second, fraction, zone) after the three date groups, so
  // the arguments of each FullMatch must follow that order. The patterns are static and are
  // compiled on the first call.
  static const RE2 kIso("(\\d{4})[-/](\\d{1,2})[-/](\\d{1,2})" + kTime);
  static const RE2 kDayFirst(R"((?:[A-Za-z]{3,9},?\s+)?(\d{1,2})[\s-]+([A-Za-z]{3,9})\.?,?[\s-]+(\d{4}))" + kTime);
  static const RE2 kMonthFirst(R"((?:[A-Za-z]{3,9},?\s+)?([A-Za-z]{3,9})\.?\s+(\d{1,2}),?\s+(\d{4}))" + kTime);
  // "Thu Mar 14 07:16:56 UTC 2024"
  static const RE2 kUnixDate(
      R"([A-Za-z]{3}\s+([A-Za-z]{3})\s+(\d{1,2})\s+(\d{1,2}):(\d{2}):(\d{2})(?:\s+([A-Z]{3,4}|[+-]\d{4}))?\s+(\d{4}))");
  static const RE2 kAmbiguous(R"(\d{1,2}[/.-]\d{1,2}[/.-]\d{2,4}.*)");

  Parts p;
  std::string y, mo, d, h, mi, s;
  if (RE2::FullMatch(text, kIso, &y, &mo, &d, &h, &mi, &s, &p.fraction, &p.zone)) {
    p.year = Num(y), p.month = Num(mo), p.day = Num(d), p.hour = Num(h), p.minute = Num(mi), p.second = Num(s);
    return Compose(p, text);
  }
  // Tested ahead of the named-month layouts so that "03/04/2024" gets this specific error instead
  // of the general one at the end. Year-first dates have already returned above.
  if (RE2::FullMatch(text, kAmbiguous)) {
    return Error(fmt::format("{} has an ambiguous order of day and month", text));
  }
  std::string name;
  // The two patterns capture day and month name in opposite order, hence the swapped arguments.
  // "Thu, 14 Mar 2024 07:16:56 GMT" fits the first, with the weekday skipped and "Mar" giving
  // month 3.
  if (RE2::FullMatch(text, kDayFirst, &d, &name, &y, &h, &mi, &s, &p.fraction, &p.zone) ||
      RE2::FullMatch(text, kMonthFirst, &name, &d, &y, &h, &mi, &s, &p.fraction, &p.zone)) {
    p.month = MonthNumber(name);
    // The patterns accept any run of letters of fitting length as a month, so the name is verified
    // here.
    if (p.month == 0) return Error(fmt::format("{} names no month", text));
    p.year = Num(y), p.day = Num(d), p.hour = Num(h), p.minute = Num(mi), p.second = Num(s);
    return Compose(p, text);
  }
  // Here the zone stands before the year, so the shared time pattern cannot serve and the year is
  // captured last.
  if (RE2::FullMatch(text, kUnixDate, &name, &d, &h, &mi, &s, &p.zone, &y)) {
    p.month = MonthNumber(name);
    if (p.month == 0) return Error(fmt::format("{} names no month", text));
    p.year = Num(y), p.day = Num(d), p.hour = Num(h), p.minute = Num(mi), p.second = Num(s);
    return Compose(p, text);
  }
  return Error(fmt::format("{} is not in a known date layout", text));
}

std::string ExtendedSessionInfo::IndentedJson() const {
  nlohmann::ordered_json j;
  j["User"] = User;
  j["Org"] = Org;
  // A missing list is written as null, which keeps it distinct from an empty array. ordered_json
  // keeps the members in the order they are assigned here.
  j["Roles"] = Roles ? nlohmann::ordered_json(*Roles) : nlohmann::ordered_json();
  j["Rights"] = Rights ? nlohmann::ordered_json(*Rights) : nlohmann::ordered_json();
  j["Version"] = Version;
  j["ConnectionType"] = ConnectionType;
  return IndentJsonText(enactor::json::Encode(j), " ", " ");
}

// Failure to collect the description ends in a log line, so a login that calls this is not
// affected by it.
void StratumClient::LogSessionInfo(const enactor::Context& ctx) {
  auto info = GetExtendedSessionInfo(ctx);
  if (!info) {
    log::Printf("no session info collected: {}\n", info.error().text());
    return;
  }
  const std::string stars(80, '*');
  log::Write(stars);
  log::Write("START SESSION INFO");
  log::Write(stars);
  log::Write(info->IndentedJson());
  log::Write(stars);
  log::Write("END SESSION INFO");
  log::Write(stars);
}

Result<types::CurrentSessionInfo> StratumClient::GetSessionInfo(const enactor::Context& ctx) {
  // MaxSupportedVersion reads just the stored version list and fails when it is empty, so the list
  // has to be fetched first. The session is then requested at the highest version the server
  // lists, not at APIVersion.
  if (auto st = stratumFetchSupportedVersions(ctx); !st.ok()) return st.error();
  auto version = MaxSupportedVersion();
  if (!version) return version.error();
  auto url = OpenApiBuildEndpoint({"1.0.0/sessions/current"});
  if (!url) return url.error();
  types::CurrentSessionInfo info;
  auto got = OpenApiGetItemAndHeaders(ctx, *version, *url, {}, Into(info), {});
  if (!got) return got.error();
  return info;
}

Result<ExtendedSessionInfo> StratumClient::GetExtendedSessionInfo(const enactor::Context& ctx) {
  auto session = GetSessionInfo(ctx);
  if (!session) return session.error();
  ExtendedSessionInfo info;
  // The bearer flag is tested first and wins if both flags are set; with neither, the login was by
  // password.
  info.ConnectionType = UsingBearerToken   ? "Bearer token"
                        : UsingAccessToken ? "API Access token"
                                           : "Username + password";
  // The version is optional: if it cannot be read, the field stays empty and the description goes
  // on.
  if (auto full = GetStratumFullVersion(ctx); full) info.Version = full->Version.original();
  if (session->User.Name.empty()) return Error("no user reference found");
  if (session->Org.Name.empty()) return Error("no Org reference found");
  info.User = session->User.Name;
  info.Org = session->Org.Name;
  info.Roles = session->Roles;
  // Without roles there is nothing to look up, so the admin request is saved and Rights stays
  // null.
  if (!session->Roles || session->Roles->empty()) return info;
  auto admin = GetAdminOrgById(ctx, session->Org.ID);
  if (!admin) return admin.error();
  // A role that cannot be read, or whose rights cannot, is skipped, so Rights may cover part of
  // the roles. A right held through two roles is listed twice.
  for (const auto& ref : session->RoleRefs) {
    auto role = admin->GetRoleById(ctx, ref.ID);
    if (!role) continue;
    auto rights = role->GetRights(ctx, {});
    if (!rights) continue;
    for (const auto& right : *rights) {
      // The list is created with the first right, so null keeps meaning that none was found.
      if (!info.Rights) info.Rights.emplace();
      info.Rights->push_back(right.Name);
    }
  }
  return info;
}

Result<StratumVersionText> StratumClient::GetStratumVersion(const enactor::Context& ctx) {
  // Works on a copy, so that StratumHREF remains the API root for other requests.
  Url url = StratumHREF;
  url.path += "/admin";
  types::AdminInfo admin;
  auto resp =
      executeRequest(ctx, url.String(), "GET", "", "error retrieving admin info: %s", nullptr, Into(admin), APIVersion);
  if (!resp) return resp.error();
  if (admin.Description.empty()) return Error("no version information found");
  static const RE2 kLayout(R"(\s*(\S+)\s+(.*))");
  std::string version, date;
  if (!RE2::FullMatch(admin.Description, kLayout, &version, &date)) {
    return Error(fmt::format("error getting version information from description {}", admin.Description));
  }
  auto when = ParseBuildDate(date);
  if (!when) {
    return Error::WithCause(
        fmt::format("[version {}] could not convert date {} to formal date: {}", version, date, when.error().text()),
        when.error());
  }
  return StratumVersionText{version, *when};
}

Result<StratumFullVersion> StratumClient::GetStratumFullVersion(const enactor::Context& ctx) {
  auto text = GetStratumVersion(ctx);
  if (!text) return text.error();
  auto version = Version::Parse(text->Version);
  if (!version) return Error::Wrap(fmt::format("error parsing version {}", text->Version), version.error());
  // Callers may rely on four version numbers being present, so a shorter version is an error here.
  if (version->segments().size() < 4) {
    return Error(fmt::format("error getting version digits from version {}", text->Version));
  }
  return StratumFullVersion{*version, text->BuildDate};
}

}  // namespace orbit
