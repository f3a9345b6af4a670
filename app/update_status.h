// The updater's status as the shell reports it ("shell:update-state" and the
// answers of shell_update_state and shell_update_check): one record per
// state, each with the app's own version, written with the state's word
// first under "state".
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/fields.h"
#include "base/json/write.h"

namespace quorrin::app {

// A final state as far as update_emit_state goes: no event there moves the status out of it.
struct UpdateDisabled {
  std::string current;
};
// One of the three states a check may start from, with UpdateUpToDate and UpdateFailed. No event
// in update_emit_state leads back here.
struct UpdateIdle {
  std::string current;
};
// The only state in which an available update is accepted and its download begins.
struct UpdateChecking {
  std::string current;
};
// checked_at is RFC 3339 text in UTC, taken once the feed has answered.
struct UpdateUpToDate {
  std::string current;
  std::string checked_at;
};
// The version is fixed on entry and carried on into UpdateReady and UpdateInstalling.
// status_version finds it by the member's name, so that name must stay the same in all three.
struct UpdateDownloading {
  std::string current;
  std::string version;
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;  // null until the server says
};
// Describes the update only. The archive's bytes are kept beside the status, in
// updates.ready_archive, and so do not go out with each status event. The notes are empty when the
// feed gave none.
struct UpdateReady {
  std::string current;
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;
};
// Entered only from UpdateReady. A failed install goes on to UpdateFailed, not back to ready.
struct UpdateInstalling {
  std::string current;
  std::string version;
};
// The stage also picks the log line and its level in updater.cpp. checked_at is empty after a
// failed install, as update_install passes none. A new check may start from here.
struct UpdateFailed {
  std::string current;
  std::string stage;  // "check", "download", "install"
  std::string message;
  std::optional<std::string> checked_at;
  std::optional<std::string> reason;  // "wrongChannel", "timeout", "tooLarge"
};
using UpdateStatus = std::variant<UpdateDisabled, UpdateIdle, UpdateChecking, UpdateUpToDate, UpdateDownloading,
                                  UpdateReady, UpdateInstalling, UpdateFailed>;

// The tag argument picks the overload by type alone, so a record can be described without having a
// value of it. The later json_record functions work the same way.
constexpr auto json_record(std::type_identity<UpdateDisabled>) {
  return json::record<UpdateDisabled>("struct variant UpdateStatus::Disabled",
                                      json::field("current", &UpdateDisabled::current));
}
constexpr auto json_record(std::type_identity<UpdateIdle>) {
  return json::record<UpdateIdle>("struct variant UpdateStatus::Idle", json::field("current", &UpdateIdle::current));
}
constexpr auto json_record(std::type_identity<UpdateChecking>) {
  return json::record<UpdateChecking>("struct variant UpdateStatus::Checking",
                                      json::field("current", &UpdateChecking::current));
}
// The keys are what the page reads and are spelled apart from the members: checked_at goes out as
// "checkedAt". Renaming a member leaves the page alone, changing a key does not.
constexpr auto json_record(std::type_identity<UpdateUpToDate>) {
  return json::record<UpdateUpToDate>("struct variant UpdateStatus::UpToDate",
                                      json::field("current", &UpdateUpToDate::current),
                                      json::field("checkedAt", &UpdateUpToDate::checked_at));
}
constexpr auto json_record(std::type_identity<UpdateDownloading>) {
  return json::record<UpdateDownloading>(
      "struct variant UpdateStatus::Downloading", json::field("current", &UpdateDownloading::current),
      json::field("version", &UpdateDownloading::version), json::field("downloaded", &UpdateDownloading::downloaded),
      json::field("total", &UpdateDownloading::total));
}
constexpr auto json_record(std::type_identity<UpdateReady>) {
  return json::record<UpdateReady>("struct variant UpdateStatus::Ready", json::field("current", &UpdateReady::current),
                                   json::field("version", &UpdateReady::version),
                                   json::field("notes", &UpdateReady::notes),
                                   json::field("pubDate", &UpdateReady::pub_date));
}
constexpr auto json_record(std::type_identity<UpdateInstalling>) {
  return json::record<UpdateInstalling>("struct variant UpdateStatus::Installing",
                                        json::field("current", &UpdateInstalling::current),
                                        json::field("version", &UpdateInstalling::version));
}
constexpr auto json_record(std::type_identity<UpdateFailed>) {
  return json::record<UpdateFailed>(
      "struct variant UpdateStatus::Failed", json::field("current", &UpdateFailed::current),
      json::field("stage", &UpdateFailed::stage), json::field("message", &UpdateFailed::message),
      json::field("checkedAt", &UpdateFailed::checked_at), json::field("reason", &UpdateFailed::reason));
}
// The order must be that of the variant's alternatives, because update_state_word indexes this
// table with index(): UpdateReady is alternative 5, and entry 5 is "ready". updater.cpp also
// compares these words to decide its transitions, so a changed word has to be changed there too.
inline constexpr std::string_view kUpdateStateWords[] = {"disabled", "idle",  "checking",   "upToDate",
                                                         "downloading", "ready", "installing", "failed"};
// Puts the state's word beside the record's own fields, so an idle status at 1.2.0 becomes
// {"state":"idle","current":"1.2.0"}.
constexpr auto json_union(std::type_identity<UpdateStatus>) {
  return json::tagged_union<UpdateStatus>("internally tagged enum UpdateStatus", "state", kUpdateStateWords);
}

// The state's word ("idle", "ready", …).
inline std::string_view update_state_word(const UpdateStatus& s) { return kUpdateStateWords[s.index()]; }

// The status as the page reads it, its texts as they were written (a
// server's message that is not UTF-8 does not turn it into null).
inline boost::json::object update_status_json(const UpdateStatus& s) {
  // as_object throws on any other kind of value; each alternative is written as a record, so the
  // result here is an object.
  return json::written_value(s).as_object();
}

}  // namespace quorrin::app
