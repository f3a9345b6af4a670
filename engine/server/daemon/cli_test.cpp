/*
 * Pins down how the daemon reads its command line and environment: the listen address, the serve
 * options, role and flavour, and the token. Most checks pass an argument list straight to a parser
 * and compare the result or the error text. Checks that depend on variables use a guard object
 * that changes the process environment and puts it back at the end of its scope. The environment
 * belongs to the whole process, so these tests must not run in parallel threads.
 */
#include "engine/server/daemon/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/testing/temp_dir.h"

namespace quorrin::server {
namespace {

using Args = std::vector<std::string>;

// Sets (or unsets) an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv, because the pointer from getenv may stop being valid
    // once the environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // A variable that was unset before is removed again, not left empty. Guards in one scope are
  // undone in reverse order, so nested changes to one name unwind correctly.
  ~EnvVar() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Rows with both flags expect the clash to win over a missing value: "--socket" followed by
// "--port" reports exclusivity. The last row expects the first of two ports to count, and
// "--port8080" is no port flag at all.
TEST(ListenSpec, Table) {
  struct Case {
    Args args;
    std::string want;  // "port N", "socket P" or the error chain
  } cases[] = {
      {{}, "one of --port or --socket is required"},
      {{"--port", "8080"}, "port 8080"},
      {{"--port=+80"}, "port 80"},
      {{"--port", "0"}, "port 0"},
      {{"--port"}, "--port needs a value"},
      {{"--port="}, "--port must be a u16: cannot parse integer from empty string"},
      {{"--port", "65536"}, "--port must be a u16: number too large to fit in target type"},
      {{"--port", "+"}, "--port must be a u16: invalid digit found in string"},
      {{"--port", "-1"}, "--port must be a u16: invalid digit found in string"},
      {{"--port", " 1"}, "--port must be a u16: invalid digit found in string"},
      {{"--port", "8080", "--socket", "/tmp/s"}, "--port and --socket are mutually exclusive"},
      {{"--socket=/tmp/s", "--port=1"}, "--port and --socket are mutually exclusive"},
      {{"--socket", "--port"}, "--port and --socket are mutually exclusive"},
      {{"--socket", ""}, "socket "},
      {{"--socket"}, "--socket needs a value"},
      {{"--port8080"}, "one of --port or --socket is required"},
      {{"serve", "--port", "1", "--port", "2"}, "port 1"},
  };
  for (const auto& c : cases) {
    auto r = listen_spec_parse(c.args);
    // Success and failure are folded into one string, so a row that parses when it should fail
    // shows up as a plain text mismatch.
    std::string got = !r ? r.error().text()
                         : (r->kind == ListenSpec::Kind::port ? "port " + std::to_string(r->port)
                                                              : "socket " + r->socket_path);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.args);
  }
}

// An empty value means different things per option: for --engine-dir and --log-file it counts as
// absent, for --launcher it is kept as an empty string.
TEST(ServeOptions, ValuesByTheirRules) {
  EXPECT_EQ(engine_dir_arg_value(Args{"--engine-dir="}), std::nullopt);
  EXPECT_EQ(engine_dir_arg_value(Args{"--engine-dir", ""}), std::nullopt);
  EXPECT_EQ(engine_dir_arg_value(Args{"--engine-dir"}), std::nullopt);
  // The next argument is taken as the value even when it looks like a flag.
  EXPECT_EQ(engine_dir_arg_value(Args{"--engine-dir", "--x"}), "--x");
  EXPECT_EQ(launcher_arg_value(Args{"--launcher", ""}), "");
  EXPECT_EQ(launcher_arg_value(Args{"--launcher"}), std::nullopt);
  EXPECT_TRUE(owner_claims_arg(Args{"a", "--owner-claims"}));
  EXPECT_FALSE(owner_claims_arg(Args{"--owner-claims=1"}));
  // The two roles differ only in the case of one letter, which shows that the role is compared
  // exactly.
  std::optional<std::string> host = "host", Host = "Host";
  EXPECT_EQ(log_file_arg(host, Args{"--log-file", "/l"}), "/l");
  EXPECT_EQ(log_file_arg(Host, Args{"--log-file", "/l"}), std::nullopt);
  EXPECT_EQ(log_file_arg(host, Args{"--log-file="}), std::nullopt);
}

TEST(Environment, RoleAndFlavorAreTrimmedWords) {
  {
    EnvVar role("QUORRIN_TILLERD_ROLE", "  host\t");
    EXPECT_EQ(daemon_env_role(), "host");
    EXPECT_EQ(log_file_arg(daemon_env_role(), Args{"--log-file", "/l"}), "/l");
  }
  {
    // The em space is three bytes in UTF-8, so trimming single ASCII blanks would leave it behind
    // and yield a flavour.
    EnvVar flavor("QUORRIN_TILLERD_FLAVOR", " \xE2\x80\x83 ");  // blanks only, an em space among them
    EXPECT_EQ(daemon_env_flavor(), std::nullopt);
  }
  // The byte 0xff cannot occur in UTF-8; such a value must read as no role.
  EnvVar bad("QUORRIN_TILLERD_ROLE", "\xff");
  EXPECT_EQ(daemon_env_role(), std::nullopt);
}

TEST(Token, SourcesAndRefusals) {
  test_support::TempDir t;
  auto write = [&](const char* name, std::string_view text) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the path is handed out.
    std::ofstream(t / name, std::ios::binary) << text;
    return (t / name).string();
  };
  {
    // Unset explicitly, since a file variable inherited from the caller's environment would take
    // precedence over the token below.
    EnvVar file("QUORRIN_TILLERD_TOKEN_FILE", std::nullopt);
    EnvVar tok("QUORRIN_TILLERD_TOKEN", "  abc \n");
    EXPECT_EQ(daemon_token_read().value(), "abc");
  }
  {
    EnvVar file("QUORRIN_TILLERD_TOKEN_FILE", std::nullopt);
    EnvVar tok("QUORRIN_TILLERD_TOKEN", "   ");
    EXPECT_EQ(daemon_token_read().error().text(),
              "no tillerd token: set QUORRIN_TILLERD_TOKEN_FILE or QUORRIN_TILLERD_TOKEN");
  }
  {
    // The file variable, once set, is the only source.
    EnvVar file("QUORRIN_TILLERD_TOKEN_FILE", write("blank", "  \n"));
    // A usable token is present on purpose: the expected error proves there is no fallback to it.
    EnvVar tok("QUORRIN_TILLERD_TOKEN", "abc");
    EXPECT_EQ(daemon_token_read().error().text(), "tillerd token file is empty");
  }
  EXPECT_EQ(daemon_token_read_file(write("ok", "  abc \n")).value(), "abc");
  auto missing = daemon_token_read_file((t / "nope").string());
  ASSERT_FALSE(missing);
  // message() gives the failed step alone, while text() appends the cause after a colon.
  EXPECT_EQ(missing.error().message(), "read tillerd token file");
  EXPECT_EQ(missing.error().text(), "read tillerd token file: No such file or directory");
  EXPECT_EQ(daemon_token_read_file(write("bin", "ab\xff")).error().text(),
            "read tillerd token file: stream did not contain valid UTF-8");
}

TEST(ChildEnvironment, TokenVariablesNeverPassOn) {
  EnvVar tok("QUORRIN_TILLERD_TOKEN", "secret");
  EnvVar file("QUORRIN_TILLERD_TOKEN_FILE", "/t");
  // Both variables are set beforehand, so the null results below show a removal and not a variable
  // that was missing anyway.
  engine_env_drop_secrets();
  EXPECT_EQ(std::getenv("QUORRIN_TILLERD_TOKEN"), nullptr);
  EXPECT_EQ(std::getenv("QUORRIN_TILLERD_TOKEN_FILE"), nullptr);
}

}  // namespace
}  // namespace quorrin::server
