// powershell.exe stand-in (built in standins/powershell, on PATH only where a
// test puts it): the program the app hands its PowerShell scripts
// to, for machines without Windows. It takes the app's one form,
//   powershell.exe -NoProfile -NonInteractive -EncodedCommand BASE64
// (the script as UTF-16LE, then base64), and the elevated run's
//   powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File PATH,
// and runs only the script lines the app composes for its keeper scheduled
// task, the elevated wrapper around them and the RunOnce entry, on a
// sandbox task table. Any other line fails loudly: the line on stderr and
// exit status 1, so a script the app changes shows here at once.
//
// Sandbox, under $QUORRIN_POWERSHELL_STANDIN_ROOT (required: without it
// every run fails, as on a machine where nothing can be scheduled):
//   scripts.log              every script run, each after a line
//                            "--- run elevated=0|1"
//   tasks/Quorrin/NAME       the task NAME of the folder \Quorrin\, lines
//                            key=value: exe, args, trigger, logon, level,
//                            pid (of its running instance), last
//   registry/NAME            a RunOnce value
// Starting a task runs its action for real (wsl.exe, or conhost.exe
// --headless wsl.exe ..., found on PATH) in a session of its own; stopping
// it ends that session's process group.
//
// It also takes the free-space query
//   powershell.exe -NoProfile -NonInteractive -Command "[long]((Get-PSDrive -Name X).Free / 1MB)"
// (the root's "free-mb", else the free MiB of $LOCALAPPDATA's file system),
// the lines of the app's script that turns WSL on (its steps steered by the
// knobs below; an install that ends well takes the wsl.exe stand-in's
// ".wsl-off" away and leaves ".restart-pending", as Windows waits for its
// restart), and "Restart-Computer -Force", which is written to restarts.log
// and never done.
//
// Knobs, files in the root:
//   decline           the elevation prompt is declined
//   feature-hresult   Enable-WindowsOptionalFeature throws this HRESULT
//   no-asset          the WSL project's latest release has no installer
//   download-fails    the installer's download fails
//   unsigned          the installer's signature is not its maker's
//   msi-exit          msiexec ends with this exit code (default 0)
//   restart-fails     Restart-Computer fails
//   hang              every run sleeps for an hour before it begins
//   register-hresult  Register-ScheduledTask throws this HRESULT (0x........)
// Registering a task with S4U logon or the highest run level needs an
// elevated run (0x80070005 otherwise), as it does in Windows.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text/base64.h"
#include "base/text/utf8.h"
#include "base/text/windows_args.h"
#include "platform/standins/wsl_root.h"
#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace {

struct PsError {
  uint32_t hresult;
  std::string message;
};
struct PsExit {
  int code;
};
struct Unsupported {
  std::string line;
};

// The words of a cmdlet line: single-quoted strings read back, other words
// as they stand.
struct Word {
  std::string text;
  bool quoted = false;
};
std::vector<Word> ps_words(const std::string& line) {
  std::vector<Word> out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    Word w;
    if (line[i] == '\'') {
      w.quoted = true;
      ++i;
      while (i < line.size()) {
        if (line[i] == '\'') {
          if (i + 1 < line.size() && line[i + 1] == '\'') {
            w.text += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        w.text += line[i++];
      }
    } else {
      while (i < line.size() && line[i] != ' ') w.text += line[i++];
    }
    out.push_back(w);
  }
  return out;
}

std::string ps_hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

std::string ps_trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

bool ps_starts(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

std::string ps_win_path(const std::string& p) {
  std::string out = p;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

using Task = std::map<std::string, std::string>;

class Interp {
 public:
  // An elevated run started by Start-Process prints into its own hidden
  // window: nothing of it reaches the caller's output.
  Interp(fs::path root, bool elevated, bool quiet = false)
      : root_(std::move(root)), elevated_(elevated), quiet_(quiet) {}

  int run(const std::vector<std::string>& lines) {
    try {
      run_block(lines);
    } catch (const PsExit& e) {
      return e.code;
    } catch (const PsError& e) {
      report(e);
      return 1;
    }
    return failed_ ? 1 : 0;
  }

 private:
  fs::path root_;
  bool elevated_;
  bool quiet_;
  bool stop_ = false, failed_ = false;
  uint32_t msi_exit_ = 0;
  std::map<std::string, std::string> vars_;
  Task action_;
  std::optional<std::string> t_;  // the task $t names
  bool folder_open_ = false;

  void report(const PsError& e) {
    if (quiet_) return;
    std::cerr << e.message << " (Exception from HRESULT: 0x" << ps_hex8(e.hresult) << ")\n";
  }

  fs::path folder() const { return root_ / "tasks" / "Quorrin"; }

  std::string task_name_checked(const std::string& path, const std::string& name) {
    if (path != "\\Quorrin\\") throw Unsupported{"task path " + path};
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      throw PsError{0x80070057, "The parameter is incorrect."};
    return name;
  }

  std::optional<Task> load(const std::string& name) {
    std::ifstream f(folder() / name);
    if (!f) return std::nullopt;
    Task t;
    std::string line;
    while (std::getline(f, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) t[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return t;
  }
  // Written beside and renamed in, so a reader never sees half a task.
  void save(const std::string& name, const Task& t) {
    fs::create_directories(folder());
    const fs::path part = folder() / ("." + name + ".saving-" + std::to_string(::getpid()));
    {
      std::ofstream f(part, std::ios::trunc);
      for (const auto& [k, v] : t) f << k << "=" << v << "\n";
    }
    std::error_code ec;
    fs::rename(part, folder() / name, ec);
    if (ec) {
      fs::remove(part, ec);
      throw PsError{0x80004005, "The task could not be saved."};
    }
  }

  // The start time (clock ticks since boot) of a live, unreaped process, or
  // "" when none has that pid.
  static std::string started_at(const std::string& pid_text) {
    if (pid_text.empty()) return "";
    std::ifstream f("/proc/" + pid_text + "/stat");
    std::string s;
    if (!std::getline(f, s)) return "";
    size_t close = s.rfind(')');
    if (close == std::string::npos || close + 2 >= s.size() || s[close + 2] == 'Z') return "";
    // After the name: state is the third field, the start time the 22nd.
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i)
      if (!(rest >> field)) return "";
    return field;
  }

  // Whether the task's instance still runs: its pid alive and started when
  // the instance did. Pids are reused, and a pid alone can name another
  // program's process group by the time the task is stopped.
  static bool alive(const Task& t) {
    auto pid = t.find("pid");
    if (pid == t.end() || pid->second.empty()) return false;
    std::string now = started_at(pid->second);
    if (now.empty()) return false;
    auto start = t.find("start");
    return start != t.end() && start->second == now;
  }

  std::string param(const std::vector<Word>& w, const std::string& key) {
    for (size_t i = 0; i + 1 < w.size(); ++i)
      if (!w[i].quoted && w[i].text == key) return w[i + 1].text;
    throw Unsupported{"missing " + key};
  }
  static bool has(const std::vector<Word>& w, const std::string& key) {
    for (const auto& x : w)
      if (!x.quoted && x.text == key) return true;
    return false;
  }

  void say(const std::string& s) {
    if (!quiet_) std::cout << s << "\n";
  }

  void run_block(const std::vector<std::string>& lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string line = ps_trim(lines[i]);
      if (line.empty()) continue;
      if (ps_starts(line, "$body = @'")) {
        std::string body;
        for (++i; i < lines.size() && lines[i] != "'@"; ++i) body += lines[i] + "\n";
        vars_["body"] = body;
        continue;
      }
      if (line == "try {") {
        std::vector<std::string> block;
        for (++i; i < lines.size() && !ps_starts(ps_trim(lines[i]), "} catch {"); ++i) block.push_back(lines[i]);
        if (i >= lines.size()) throw Unsupported{"try { without its catch"};
        std::string handler = ps_trim(lines[i]).substr(9);
        try {
          run_block(block);
        } catch (const PsError& e) {
          run_handler(handler, e);
        }
        continue;
      }
      statement(line);
    }
  }

  // The statements of a "catch { ... }" handler, with $_ the error.
  void run_handler(std::string h, const PsError& e) {
    h = ps_trim(h);
    if (!h.empty() && h.back() == '}') h.pop_back();
    std::stringstream ss(h);
    std::string part;
    while (std::getline(ss, part, ';')) {
      part = ps_trim(part);
      if (part.empty()) continue;
      if (part == "'error=0x{0:X8}' -f $_.Exception.HResult") {
        say("error=0x" + ps_hex8(e.hresult));
      } else if (ps_starts(part, "('error=0x{0:X8}' -f $_.Exception.HResult) | Set-Content -LiteralPath ")) {
        auto w = ps_words(part.substr(part.find("Set-Content")));
        write_file(ps_win_path(param(w, "-LiteralPath")), "error=0x" + ps_hex8(e.hresult) + "\n");
      } else if (ps_starts(part, "exit ")) {
        throw PsExit{std::atoi(part.c_str() + 5)};
      } else if (part.size() >= 2 && part.front() == '\'' && part.back() == '\'') {
        say(ps_words(part)[0].text);
      } else {
        throw Unsupported{part};
      }
    }
  }

  void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::trunc | std::ios::binary);
    if (!f) throw PsError{0x80070003, "Could not find a part of the path '" + path + "'."};
    f << text;
  }

  // Errors of a statement: thrown on (-ErrorAction Stop, or the preference
  // Stop), dropped (SilentlyContinue), or said and remembered.
  void cmdlet(const std::vector<Word>& w, const std::function<void()>& body) {
    try {
      body();
    } catch (const PsError& e) {
      bool silent = false, stop = stop_;
      for (size_t i = 0; i + 1 < w.size(); ++i)
        if (w[i].text == "-ErrorAction") silent = w[i + 1].text == "SilentlyContinue", stop = w[i + 1].text == "Stop";
      if (silent) return;
      if (stop) throw;
      report(e);
      failed_ = true;
    }
  }

  std::string expand(const std::string& expr) {
    auto task = [&]() -> Task {
      if (!t_) return {};
      return load(*t_).value_or(Task{});
    };
    if (expr == "$t.Actions[0].Execute") return task()["exe"];
    if (expr == "$t.Actions[0].Arguments") return task()["args"];
    if (expr == "$t.Triggers[0].CimClass.CimClassName") return task()["trigger"];
    if (expr == "$t.Principal.LogonType") return task()["logon"];
    if (expr == "$t.State") return alive(task()) ? "Running" : "Ready";
    if (expr == "$i.LastTaskResult") return task()["last"].empty() ? "0" : task()["last"];
    const std::string count_head = "(Get-ScheduledTask -TaskPath '\\Quorrin\\' -ErrorAction SilentlyContinue | Measure-Object).Count";
    if (expr == count_head) {
      size_t n = 0;
      std::error_code ec;
      for (auto it = fs::directory_iterator(folder(), ec); !ec && it != fs::directory_iterator(); ++it)
        if (!it->path().filename().string().starts_with(".")) ++n;
      return std::to_string(n);
    }
    throw Unsupported{"expression " + expr};
  }

  void start_task(const std::string& name) {
    auto t = load(name);
    if (!t) throw PsError{0x80070002, "The system cannot find the file specified."};
    if (alive(*t)) return;  // a start while an instance runs is ignored
    std::vector<std::string> argv = quorrin::text::windows_args_split((*t)["args"]);
    std::string exe = (*t)["exe"];
    if (exe == "conhost.exe") {
      if (argv.size() < 2 || argv[0] != "--headless") throw PsError{0x80070057, "conhost.exe: unexpected arguments"};
      argv.erase(argv.begin());
    } else {
      argv.insert(argv.begin(), exe);
    }
    int fds[2];
    if (::pipe(fds) != 0) throw PsError{0x80004005, "pipe"};
    pid_t child = ::fork();
    if (child == 0) {
      pid_t grand = ::fork();
      if (grand == 0) {
        // Its own session and process group, which Stop-ScheduledTask ends.
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        for (int fd = 3; fd < 256; ++fd) ::close(fd);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        ::_exit(127);
      }
      (void)!::write(fds[1], &grand, sizeof grand);
      ::_exit(0);
    }
    ::close(fds[1]);
    pid_t grand = -1;
    (void)!::read(fds[0], &grand, sizeof grand);
    ::close(fds[0]);
    int st = 0;
    ::waitpid(child, &st, 0);
    (*t)["pid"] = std::to_string(grand);
    (*t)["start"] = started_at((*t)["pid"]);
    (*t)["last"] = "267009";  // the task is running
    save(name, *t);
  }

  void stop_task(const std::string& name) {
    auto t = load(name);
    if (!t) throw PsError{0x80070002, "The system cannot find the file specified."};
    if (alive(*t)) {
      pid_t p = static_cast<pid_t>(std::atoi((*t)["pid"].c_str()));
      ::kill(-p, SIGTERM);
      for (int i = 0; i < 40 && alive(*t); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (alive(*t)) ::kill(-p, SIGKILL);
      (*t)["last"] = "2147946816";  // 0x800704C0-ish: ended by the user
    }
    (*t)["pid"] = "";
    (*t)["start"] = "";
    save(name, *t);
  }

  std::string knob(std::string_view name) {
    std::ifstream f(root_ / std::string(name));
    std::string v;
    if (f) std::getline(f, v);
    return ps_trim(v);
  }
  bool has_knob(std::string_view name) { return fs::exists(root_ / std::string(name)); }

  // The lines of the script that turns WSL on; false when the line is not one.
  bool wsl_enable_statement(const std::string& line) {
    if (line == "$ProgressPreference = 'SilentlyContinue'") return true;
    if (line == "Enable-WindowsOptionalFeature -Online -FeatureName VirtualMachinePlatform -All -NoRestart | Out-Null") {
      if (!elevated_) throw PsError{0x800702E4, "The requested operation requires elevation."};
      if (std::string h = knob("feature-hresult"); !h.empty())
        throw PsError{static_cast<uint32_t>(std::stoul(h, nullptr, 16)), "Enable-WindowsOptionalFeature failed."};
      std::ofstream(root_ / "features.log", std::ios::app) << "VirtualMachinePlatform\n";
      return true;
    }
    if (ps_starts(line, "$rel = Invoke-RestMethod -UseBasicParsing -Uri 'https://")) return true;
    if (ps_starts(line, "$asset = $rel.assets | Where-Object ")) return true;
    if (line == "if (-not $asset) { throw 'no WSL MSI asset in the latest microsoft/WSL release' }") {
      if (has_knob("no-asset")) throw PsError{0x80131500, "no WSL MSI asset in the latest release"};
      return true;
    }
    if (line == "$msi = Join-Path $env:TEMP $asset.name") return true;
    if (line == "Invoke-WebRequest -UseBasicParsing -Uri $asset.browser_download_url -OutFile $msi") {
      if (has_knob("download-fails")) throw PsError{0x80131509, "The remote name could not be resolved."};
      return true;
    }
    if (line == "$sig = Get-AuthenticodeSignature $msi") return true;
    if (ps_starts(line, "if ($sig.Status -ne 'Valid' ")) {
      if (has_knob("unsigned")) throw PsError{0x80131500, "WSL MSI not signed (NotSigned)"};
      return true;
    }
    if (ps_starts(line, "$p = Start-Process msiexec.exe -ArgumentList ")) {
      std::string e = knob("msi-exit");
      msi_exit_ = e.empty() ? 0 : static_cast<uint32_t>(std::stoul(e));
      if (msi_exit_ == 0 || msi_exit_ == 3010) {
        std::error_code ec;
        const fs::path wsl = quorrin::standins::wsl_standin_root();
        fs::create_directories(wsl, ec);
        fs::remove(wsl / ".wsl-off", ec);
        std::ofstream(wsl / ".restart-pending");
      }
      return true;
    }
    if (line == "Remove-Item $msi -Force -ErrorAction SilentlyContinue") return true;
    if (ps_starts(line, "if ($p.ExitCode -ne 0 -and $p.ExitCode -ne 3010) ")) {
      if (msi_exit_ != 0 && msi_exit_ != 3010) throw PsError{0x80070000u | (msi_exit_ & 0xFFFF), "msiexec failed"};
      return true;
    }
    if (line == "Restart-Computer -Force") {
      if (has_knob("restart-fails")) throw PsError{0x80070005, "Access is denied."};
      std::ofstream(root_ / "restarts.log", std::ios::app) << "Restart-Computer -Force\n";
      return true;
    }
    return false;
  }

  void statement(const std::string& line) {
    auto w = ps_words(line);
    if (wsl_enable_statement(line)) {
    } else if (line == "$ErrorActionPreference = 'Stop'") {
      stop_ = true;
    } else if (line == "$me = [Security.Principal.WindowsIdentity]::GetCurrent().Name") {
    } else if (ps_starts(line, "$action = New-ScheduledTaskAction ")) {
      action_["exe"] = param(w, "-Execute");
      action_["args"] = param(w, "-Argument");
    } else if (line == "$trigger = New-ScheduledTaskTrigger -AtStartup") {
      action_["trigger"] = "MSFT_TaskBootTrigger";
    } else if (line == "$trigger = New-ScheduledTaskTrigger -AtLogOn -User $me") {
      action_["trigger"] = "MSFT_TaskLogonTrigger";
    } else if (ps_starts(line, "$principal = New-ScheduledTaskPrincipal -UserId $me ")) {
      action_["logon"] = param(w, "-LogonType");
      action_["level"] = param(w, "-RunLevel");
      if (action_["logon"] != "S4U" && action_["logon"] != "Interactive") throw Unsupported{line};
    } else if (line == "$settings = New-ScheduledTaskSettingsSet -ExecutionTimeLimit ([TimeSpan]::Zero) "
                       "-AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -MultipleInstances IgnoreNew "
                       "-StartWhenAvailable") {
    } else if (ps_starts(line, "Register-ScheduledTask ") &&
               line.find(" -Action $action -Trigger $trigger -Principal $principal -Settings $settings -Force | Out-Null") !=
                   std::string::npos) {
      std::string name = task_name_checked(param(w, "-TaskPath"), param(w, "-TaskName"));
      cmdlet(w, [&] {
        std::ifstream knob(root_ / "register-hresult");
        std::string code;
        if (knob && std::getline(knob, code))
          throw PsError{static_cast<uint32_t>(std::strtoul(code.c_str(), nullptr, 16)), "Register-ScheduledTask failed."};
        if (!elevated_ && (action_["logon"] == "S4U" || action_["level"] == "Highest"))
          throw PsError{0x80070005, "Access is denied."};
        if (action_["exe"].empty() || action_["trigger"].empty() || action_["logon"].empty())
          throw PsError{0x80070057, "The parameter is incorrect."};
        if (auto old = load(name)) stop_task(name);
        Task t = action_;
        t["pid"] = "";
        t["last"] = "267011";  // never run
        save(name, t);
      });
    } else if (line.size() >= 2 && line.front() == '\'' && line.back() == '\'' && w.size() == 1) {
      say(w[0].text);
    } else if (ps_starts(line, "Stop-ScheduledTask ")) {
      std::string name = task_name_checked(param(w, "-TaskPath"), param(w, "-TaskName"));
      cmdlet(w, [&] { stop_task(name); });
    } else if (ps_starts(line, "Start-ScheduledTask ")) {
      std::string name = task_name_checked(param(w, "-TaskPath"), param(w, "-TaskName"));
      cmdlet(w, [&] { start_task(name); });
    } else if (ps_starts(line, "try { ") && line.find(" } catch {") != std::string::npos) {
      size_t c = line.find(" } catch {");
      std::string body = line.substr(6, c - 6);
      std::string handler = line.substr(c + 10);
      try {
        statement(ps_trim(body));
      } catch (const PsError& e) {
        run_handler(handler, e);
      }
    } else if (ps_starts(line, "Unregister-ScheduledTask ")) {
      std::string name = task_name_checked(param(w, "-TaskPath"), param(w, "-TaskName"));
      if (!has(w, "-Confirm:$false")) throw Unsupported{line};
      cmdlet(w, [&] {
        auto t = load(name);
        if (!t) throw PsError{0x80070002, "The system cannot find the file specified."};
        stop_task(name);
        fs::remove(folder() / name);
      });
    } else if (line == "$svc = New-Object -ComObject Schedule.Service" || line == "$svc.Connect()") {
    } else if (line == "$folder = $null") {
      folder_open_ = false;
    } else if (line == "$folder = $svc.GetFolder('Quorrin')") {
      if (!fs::is_directory(folder())) throw PsError{0x80070002, "The system cannot find the file specified."};
      folder_open_ = true;
    } else if (line == "if ($folder -and $folder.GetTasks(1).Count -eq 0) { $svc.GetFolder('\\').DeleteFolder('Quorrin', 0) }") {
      std::error_code ec;
      if (folder_open_ && fs::is_empty(folder(), ec)) fs::remove(folder(), ec);
    } else if (ps_starts(line, "$t = Get-ScheduledTask ") && has(w, "SilentlyContinue")) {
      std::string name = task_name_checked(param(w, "-TaskPath"), param(w, "-TaskName"));
      t_.reset();
      if (load(name)) t_ = name;
    } else if (ps_starts(line, "if (-not $t) { ") && line.back() == '}') {
      if (!t_) run_handler(line.substr(15), PsError{0, ""});
    } else if (line == "$i = $t | Get-ScheduledTaskInfo") {
    } else if (line.size() >= 2 && line.front() == '"' && line.back() == '"') {
      std::string body = line.substr(1, line.size() - 2);
      size_t open = body.find("$(");
      if (open == std::string::npos || body.back() != ')') throw Unsupported{line};
      say(body.substr(0, open) + expand(body.substr(open + 2, body.size() - open - 3)));
    } else if (ps_starts(line, "$inner = '") || ps_starts(line, "$result = '")) {
      vars_[line.substr(1, line.find(' ') - 1)] = ps_win_path(w.back().text);
    } else if (line == "Set-Content -LiteralPath $inner -Value $body -Encoding UTF8") {
      write_file(vars_["inner"], vars_["body"]);
    } else if (line == "Remove-Item -LiteralPath $result -ErrorAction SilentlyContinue") {
      std::error_code ec;
      fs::remove(vars_["result"], ec);
    } else if (line == "$p = Start-Process powershell.exe -Verb RunAs -WindowStyle Hidden -ArgumentList "
                       "'-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-File',$inner -Wait -PassThru") {
      if (fs::exists(root_ / "decline")) throw PsError{0x800704C7, "The operation was canceled by the user."};
      elevated_run(vars_["inner"]);
    } else if (line == "if (Test-Path -LiteralPath $result) { Get-Content -LiteralPath $result -TotalCount 1 } else { "
                       "'error=0x80004005' }") {
      std::ifstream f(vars_["result"]);
      std::string first;
      if (f && std::getline(f, first)) say(first);
      else if (!f) say("error=0x80004005");
      else say("");
    } else if (ps_starts(line, "'ok' | Set-Content -LiteralPath ") && ps_starts(w.back().text, "ASCII")) {
      write_file(ps_win_path(param(w, "-LiteralPath")), "ok\n");
    } else if (ps_starts(line, "New-Item -Path 'HKCU:") && w.size() == 6 && w[3].text == "-Force" && w[5].text == "Out-Null") {
    } else if (ps_starts(line, "Set-ItemProperty -Path 'HKCU:")) {
      fs::create_directories(root_ / "registry");
      std::string name = param(w, "-Name");
      if (name.empty() || name.find('/') != std::string::npos) throw PsError{0x80070057, "The parameter is incorrect."};
      write_file((root_ / "registry" / name).string(), param(w, "-Value"));
    } else {
      throw Unsupported{line};
    }
  }

  // The elevated PowerShell on the inner file, as its own process would
  // run it: its exit status is not looked at.
  void elevated_run(const std::string& inner) {
    std::ifstream f(inner);
    if (!f) throw PsError{0x80070002, "The system cannot find the file specified."};
    std::stringstream ss;
    ss << f.rdbuf();
    std::ofstream(root_ / "scripts.log", std::ios::app) << "--- run elevated=1\n" << ss.str();
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(ss, l)) lines.push_back(l);
    Interp sub(root_, true, true);
    try {
      sub.run_block(lines);
    } catch (const PsExit&) {
    } catch (const PsError&) {
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* root_env = std::getenv("QUORRIN_POWERSHELL_STANDIN_ROOT");
  if (!root_env || !*root_env) {
    std::cerr << "powershell.exe stand-in: no task scheduler here (QUORRIN_POWERSHELL_STANDIN_ROOT is not set)\n";
    return 1;
  }
  fs::path root(root_env);
  std::string script;
  bool elevated = false;
  if (args.size() == 4 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" && args[2] == "-EncodedCommand") {
    auto decoded = quorrin::text::base64_decode_strict(args[3]);
    if (!decoded) {
      std::cerr << "powershell.exe stand-in: the encoded command is not base64: " << decoded.error() << "\n";
      return 1;
    }
    script = quorrin::text::utf16le_to_utf8(*decoded);
  } else if (args.size() == 6 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" &&
             args[2] == "-ExecutionPolicy" && args[3] == "Bypass" && args[4] == "-File") {
    std::ifstream f(args[5]);
    std::stringstream ss;
    ss << f.rdbuf();
    script = ss.str();
    elevated = true;
  } else if (args.size() == 4 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" && args[2] == "-Command" &&
             args[3].starts_with("[long]((Get-PSDrive -Name ") && args[3].ends_with(").Free / 1MB)")) {
    std::ofstream(root / "scripts.log", std::ios::app) << "--- run elevated=0\n" << args[3] << "\n";
    std::ifstream knob(root / "free-mb");
    std::string v;
    if (knob && std::getline(knob, v)) {
      std::cout << v << "\r\n";
      return 0;
    }
    const char* where = std::getenv("LOCALAPPDATA");
    struct statvfs st{};
    if (::statvfs(where && *where ? where : "/", &st) != 0) {
      std::cerr << "Get-PSDrive : Cannot find drive.\n";
      return 1;
    }
    std::cout << (static_cast<unsigned long long>(st.f_bavail) * st.f_frsize >> 20) << "\r\n";
    return 0;
  } else {
    std::cerr << "powershell.exe stand-in: unsupported command line\n";
    return 2;
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  std::ofstream(root / "scripts.log", std::ios::app) << "--- run elevated=" << (elevated ? 1 : 0) << "\n" << script;
  if (fs::exists(root / "hang")) std::this_thread::sleep_for(std::chrono::hours(1));
  // One script at a time works on the task table, as the scheduler answers
  // each call whole: a query never reads a task another run is rewriting,
  // and a start never writes back a task an unregister just took away.
  int table_lock = ::open((root / ".tasks.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (table_lock < 0 || ::flock(table_lock, LOCK_EX) != 0) {
    std::cerr << "powershell.exe stand-in: the task table cannot be locked: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::vector<std::string> lines;
  std::stringstream ss(script);
  std::string l;
  while (std::getline(ss, l)) lines.push_back(l);
  try {
    int rc = Interp(root, elevated).run(lines);
    std::cout.flush();
    return rc;
  } catch (const Unsupported& u) {
    std::cout.flush();
    std::cerr << "powershell.exe stand-in: unsupported line: " << u.line << "\n";
    return 1;
  }
}
