// What the engine takes from a Rere Doru session journal beside the
// harness's own history: how long tool calls waited for the user's
// dialogs, interim commentary, how failed turns ended, workflow child
// names, the transcript rebuilt from the journal when none is served, and
// the last token usage. Each reader either judges one record or gathers
// over the records of a whole journal in order; the journal itself is read
// by journal.h's bounded scan, which first drops lines that hold none of a
// reader's marker texts, so most lines are never parsed.
//
// Nothing here fails: a record that lacks what a reader needs is skipped.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/harness/muse/muse.h"
#include "engine/harness/muse/journal.h"

namespace quorrin::muse {

namespace bj = boost::json;

struct DialogWait {
  std::string tool_call_id;
  uint64_t started_ms = 0;
  uint64_t ended_ms = 0;
};

struct JournalCommentary {
  std::string item_id;  // the message id
  std::string turn_id;  // the run id
  std::string text;
  uint64_t recorded_at = 0;  // microseconds since 1970
};

struct JournalTurnEnd {
  std::string run_id;
  std::string terminal;  // never "completed"
  std::optional<std::string> reason;
};

struct JournalUsage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
};

// Per workflow run id, the children's (label, phase) by (child id, attempt).
using WorkflowChildNames = std::map<std::string, WorkflowChildren>;

// Which lines each reader wants (journal.h's scan rules): the readers
// that take free text decode a line that is not UTF-8 with replacement
// characters, the others skip it.
extern const JournalScanRules kDialogWaitRule;
extern const JournalScanRules kCommentaryRule;
extern const JournalScanRules kTurnEndRule;
extern const JournalScanRules kWorkflowChildRule;
extern const JournalScanRules kItemRule;
extern const JournalScanRules kUsageRule;

// The record of one line as the rules read it: none when the line is not
// wanted, not UTF-8 (unless the rules replace), not JSON or not an object.
std::optional<bj::object> scan_rule_record(const JournalScanRules& rules, std::string_view line);

// At least one character that is not Unicode white space.
bool muse_non_blank(std::string_view s);

// ---- one record

// The members every completed transcript item begins with, in their order:
// "itemId", "kind", "turnId", "revision" 1, "status" "completed" and
// "recordedAt" as a time text; room for `more` members after them.
bj::object muse_item_base(std::string_view item_id, std::string_view kind, std::string_view turn_id,
                          uint64_t recorded_at, size_t more, bj::storage_ptr sp = {});

std::optional<JournalCommentary> muse_journal_commentary(const bj::object& record);
std::optional<JournalTurnEnd> muse_journal_turn_end(const bj::object& record);
// `rules` is the child's rules text, cut from the front of prompts.
// The item is made in `sp`'s memory (a hydrate gives its transcript one
// arena: thousands of small items are let go at once).
std::optional<bj::object> muse_journal_item(const bj::object& record, std::string_view rules,
                                            bj::storage_ptr sp = {});

// ---- gathered over a journal, in order

class DialogWaitGatherer {
 public:
  // What one record does to the open waits: opens one (with its tool call)
  // or closes one, at a time in ms.
  struct Event {
    bool opens = false;
    std::string key, tool_call_id;
    uint64_t ms = 0;
  };
  static std::optional<Event> event_of(const bj::object& record);
  void apply(Event e);
  void add(const bj::object& record) {
    if (auto e = event_of(record)) apply(std::move(*e));
  }
  // The waits in the order they closed; waits still open are dropped.
  std::vector<DialogWait> take() { return std::move(done_); }

 private:
  void open(std::string key, std::string tool_call_id, uint64_t ms);
  void close(const std::string& key, uint64_t ms);
  std::map<std::string, std::pair<std::string, uint64_t>> open_;
  std::vector<DialogWait> done_;
};

class WorkflowChildGatherer {
 public:
  // A child's life (its id, attempt and label, if any) or a phase's text.
  struct Event {
    bool phase = false;
    std::string run, child, text;  // text: the label or the phase
    uint64_t attempt = 1;
  };
  static std::optional<Event> event_of(const bj::object& record);
  void apply(Event e);
  void add(const bj::object& record) {
    if (auto e = event_of(record)) apply(std::move(*e));
  }
  WorkflowChildNames take() { return std::move(names_); }

 private:
  WorkflowChildNames names_;
  std::map<std::string, std::string> phases_;
};

// The last "model_completed" usage wins.
void muse_usage_gather(std::optional<JournalUsage>& last, const bj::object& record);

// ---- whole-journal readers (blocking)

std::vector<DialogWait> muse_journal_dialog_waits(const std::filesystem::path& data_dir, std::string_view session_id);
std::vector<JournalCommentary> muse_journal_commentary_all(const std::filesystem::path& data_dir,
                                                           std::string_view session_id);
std::vector<JournalTurnEnd> muse_journal_turn_ends(const std::filesystem::path& data_dir, std::string_view session_id);
WorkflowChildNames muse_journal_workflow_children(const std::filesystem::path& data_dir, std::string_view session_id);
std::vector<bj::value> muse_journal_items(const std::filesystem::path& data_dir, std::string_view session_id,
                                          std::string_view rules);
std::optional<JournalUsage> muse_journal_last_usage(const std::filesystem::path& data_dir,
                                                    std::string_view session_id);

// What a hydrate takes from the journal: the dialog waits, the commentary,
// the turn ends, the workflow children and, when asked for, the fallback
// transcript, each reader scanning the journal afresh in that order.
struct MuseHydrateScan {
  std::vector<DialogWait> dialog_waits;
  std::vector<JournalCommentary> commentary;
  std::vector<JournalTurnEnd> turn_ends;
  WorkflowChildNames workflows;
  std::optional<std::vector<bj::value>> fallback_items;
};
MuseHydrateScan muse_hydrate_scan(const std::filesystem::path& data_dir, std::string_view session_id,
                                  std::string_view rules, bool need_items);

// The commentary completed in the journal since the tail's offset (the
// tail moves past the complete lines it read).
std::vector<JournalCommentary> muse_journal_read_new_records(MuseJournalTail& tail);

// The body of the "muse-context-seed" thread: the journal's last usage
// becomes the session's context usage unless the harness has reported
// token or context usage already.
void muse_context_seed(std::filesystem::path data_dir, std::string session_id, std::string agent_id,
                       child::SharedCell<MuseUsageState> usage, child::Publish publish);

}  // namespace quorrin::muse
