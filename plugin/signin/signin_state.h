// The sign-in room's state in this run: the sign-ins on SSH hosts waiting
// for their code, and the harness sign-ins running in the app's
// sign-in terminals.
#pragma once

#include "plugin/harness/login_session.h"
#include "plugin/signin/host_signin.h"

namespace quorrin::agents {

struct SigninState {
  // Sign-ins by code waiting for theirs, one per host id.
  HostLogins host_logins;
  // Running harness sign-ins, one registry per harness (claude, muse,
  // codex), keyed by agent id, "thispc:claude" or "provider:<word>".
  harness::LoginSessionMap claude_login_sessions;
  harness::LoginSessionMap muse_login_sessions;
  harness::LoginSessionMap codex_login_sessions;
};

}  // namespace quorrin::agents
