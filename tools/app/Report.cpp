/*
 * Collects the report's files in a work folder inside a fresh private folder, zips that, and hands
 * back the archive's path or a sentence saying what failed. Sources that are missing are left out
 * or noted in the text rather than stopping the report. The core's status is fetched through the
 * main queue while the calling thread waits. info() writes the text and summary() reads two of its
 * lines back, so their line prefixes must agree. The caller moves the archive away first and calls
 * removeFolder() after that.
 */
#include "tools/app/Report.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/ProcTable.h"
#include "platform/Queue.h"
#include "platform/checks/DisplayInput.h"
#include "platform/checks/ScreenAccess.h"
#include "tools/app/Files.h"
#include "tools/app/HttpClient.h"
#include "tools/app/Keys.h"
#include "tools/app/Updates.h"

namespace marovek::app {

namespace fs = std::filesystem;

namespace {

// Best effort: a source that is missing or not a regular file is skipped, and a failed copy goes
// unreported. `as` gives the copy another name.
void copy(const std::string& from, const std::string& folder, const std::string& as = "") {
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) return;
  fs::copy_file(from, fs::path(folder) / (as.empty() ? fs::path(from).filename().string() : as),
                fs::copy_options::overwrite_existing, ec);
}

// A value of os-release: unquoted, escapes removed.
std::string osRelease(const std::string& key) {
  std::istringstream in(readWhole("/etc/os-release"));
  std::string line;
  while (std::getline(in, line)) {
    // The "=" belongs to the match, so looking for NAME does not stop at a line such as
    // NAME_EXTRA=.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash gives way to the character after it: a\$b becomes a$b. One at the very end is
      // kept, having nothing to escape.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return "";
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Gives the database's user_version, or an empty text when any step fails. Opening it read-only
// also means that a missing database is not created.
std::string schema(const std::string& db) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      out = std::to_string(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
  }
  // Closed after a failed open too, since SQLite usually allocates a handle even then; null is
  // accepted here and by finalize.
  sqlite3_close(h);
  return out;
}

}  // namespace

// A list of what to take, not of what to leave out: another settings file stays out of the report
// until it is named here.
const char* const Report::SETTINGS[6] = {"engine.json",          "controllers.json",
                                         "controller-maps.json", "serato-hardware.json",
                                         "remap-off.json",       "library-step.json"};

// Exact to the minute, so two reports can share a name; their private folders still keep them
// apart.
std::string Report::name(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  strftime(buf, sizeof buf, "MAROVEK Report %Y-%m-%d %H.%M", &local);
  return buf;
}

std::string Report::audioDevices() { return audioDevices(JackServer::audioPorts()); }

std::string Report::audioDevices(const std::vector<JackServer::Port>& ports) {
  // Per client, capture ports ("in") before playback ports ("out").
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> clients;
  // Clients are listed in the order they are first seen, which the map alone would lose by sorting
  // them.
  std::vector<std::string> order;
  for (const JackServer::Port& p : ports) {
    if (!clients.count(p.client)) order.push_back(p.client);
    // A client's output ports carry what it captures.
    (p.output ? clients[p.client].first : clients[p.client].second).push_back(p.name);
  }
  std::string text;
  for (const auto& client : order) {
    auto& [in, out] = clients[client];
    for (auto* side : {&in, &out}) {
      // A direction without ports gets no line. Output ports a and b of client system give "
      // system — in 2: a, b".
      if (side->empty()) continue;
      std::string names;
      for (const auto& n : *side) names += (names.empty() ? "" : ", ") + n;
      text += "  " + client + " \u2014 " + (side == &in ? "in" : "out") + " " +
              std::to_string(side->size()) + ": " + names + "\n";
    }
  }
  return text;
}

std::string Report::info(const Config& c) {
  std::string t = "MAROVEK Helper " + Updates::installedVersion(c.bundle) + "\n";
  t += "PRETTY_NAME=" + osRelease("PRETTY_NAME") + "\n";
  t += "Product: " + trimmed(readWhole("/sys/class/dmi/id/product_name")) + "\n";
  std::vector<std::string> serato;
  std::error_code ec;
  // A missing folder sets `ec` and the loop body never runs; increment(ec) likewise ends the loop
  // on an error instead of throwing.
  for (fs::directory_iterator it(c.home + "/Applications", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string n = it->path().filename();
    if (n.rfind("Serato DJ Pro", 0) == 0) serato.push_back(n);
  }
  // Directory order is unspecified; sorting keeps the lines in a stable order.
  std::sort(serato.begin(), serato.end());
  for (const auto& n : serato) {
    std::string v = Updates::infoValue(readWhole(c.home + "/Applications/" + n + "/Info.plist"),
                                       "CFBundleShortVersionString");
    t += "Installed: " + n + " " + (v.empty() ? "?" : v) + "\n";
  }
  t += "Serato DB schema: " +
       schema(c.home + "/Library/Application Support/Serato/Library/master.sqlite") + "\n";
  t += std::string("Accessibility: ") + (DisplayInput::available() ? "true" : "false") +
       ", Screen Recording: " + (ScreenAccess::readable() ? "true" : "false") + "\n";
  // What runs: pid, parent and program only; command lines and environments can hold secrets.
  t += "\nRunning:\n";
  for (const ProcTable::Entry& e : ProcTable::list(c.proc)) {
    // The process name stands in, both for the filter and for the output, when no program path is
    // known.
    std::string exe = e.exe.empty() ? e.name : e.exe;
    if (exe.find("MAROVEK") == std::string::npos && exe.find("Serato DJ Pro") == std::string::npos)
      continue;
    t += std::to_string(e.pid) + " " + std::to_string(e.ppid) + " " + exe + "\n";
  }
  t += "\nPort 47402 (keys): " + Keys::portHolder(47402, c.proc) + "\n";
  std::string firewall;
  std::istringstream ufw(readWhole("/etc/ufw/ufw.conf"));
  for (std::string line; std::getline(ufw, line);)
    if (line.rfind("ENABLED=", 0) == 0) firewall = line.substr(8);
  // Stays "unknown" when the file gives no ENABLED= line or an empty value; of several such lines
  // the last counts.
  t += "\nFirewall: " + (firewall.empty() ? std::string("unknown") : firewall) + "\n";
  t += "\nAudio devices:\n" + audioDevices();
  return t;
}

std::string Report::summary(const std::string& info) {
  std::string pretty, product;
  std::istringstream in(info);
  for (std::string line; std::getline(in, line);) {
    // The offsets 12 and 9 are the lengths of the two prefixes. "PRETTY_NAME=Debian" and "Product:
    // Box" give "Debian · Box"; if one is empty, the other stands without the separator.
    if (line.rfind("PRETTY_NAME=", 0) == 0 && pretty.empty()) pretty = line.substr(12);
    if (line.rfind("Product: ", 0) == 0 && product.empty()) product = line.substr(9);
  }
  std::string out = pretty;
  if (!product.empty()) out += (out.empty() ? "" : " \u00b7 ") + product;
  return out;
}

std::variant<Report::Built, Report::Failed> Report::make(const Config& c) {
  std::string tmp = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  std::string tmpl = tmp + "/" + FOLDER_PREFIX + "XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // A folder of this user's alone: nothing of the report is readable by others meanwhile.
  if (!::mkdtemp(buf.data()))
    return Failed{"Couldn't make a folder in " + tmp + " (" + std::strerror(errno) + ")."};
  std::string priv = buf.data();
  Built b;
  b.name = name(static_cast<int64_t>(::time(nullptr)));
  std::string work = priv + "/" + b.name;
  std::error_code ec;
  fs::create_directories(work, ec);
  copy(c.logFile, work);
  copy(c.logFile + ".1", work);
  std::string support = c.home + "/Library/Application Support/MAROVEK Remote/";
  for (const char* f : SETTINGS) copy(support + f, work);
  std::vector<std::string> logs;
  std::string seratoLogs = c.home + "/Music/_Serato_/Logs/";
  for (fs::directory_iterator it(seratoLogs, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename();
    if (n.size() > 4 && n.ends_with(".log")) logs.push_back(n);
  }
  // The last name in order is taken as the newest log, which relies on names that sort by time.
  std::sort(logs.begin(), logs.end());
  if (!logs.empty()) copy(seratoLogs + logs.back(), work, "serato-" + logs.back());
  // The status through the app's own client; its answer comes on the main queue, which the
  // app serves while this runs elsewhere. Whatever the core answered is kept, with its code.
  std::optional<HttpReply> status;
  {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The callbacks refer to this function's locals, so it must not leave the block before the
    // reply has come. Called on the main queue, it would wait forever for work that only this
    // queue can run.
    Queue::main().async([&] {
      HttpClient(c.corePort).get("/status", c.statusTimeout, [&](std::optional<HttpReply> r) {
        std::lock_guard l(mu);
        status = std::move(r);
        done = true;
        // Notified under the lock, so that the waiter cannot wake and destroy `cv` while it is
        // still in use.
        cv.notify_all();
      });
    });
    std::unique_lock l(mu);
    // The flag covers both a reply that comes before the wait begins and a spurious wakeup.
    cv.wait(l, [&] { return done; });
  }
  std::string text = info(c);
  text += "\nCore status: " +
          (status ? "HTTP " + std::to_string(status->status) : std::string("no answer")) + "\n";
  std::ofstream(work + "/info.txt", std::ios::binary) << text;
  if (status) std::ofstream(work + "/status.json", std::ios::binary) << status->body;
  b.archive = priv + "/" + b.name + ".zip";
  const std::string zip = "/usr/bin/zip";
  if (::access(zip.c_str(), X_OK) != 0) {
    fs::remove_all(priv, ec);
    return Failed{"Couldn't make the archive: " + zip + " is missing. Install the zip package."};
  }
  // zip keeps the top folder when run beside it.
  std::string script = "cd \"$0\" && exec " + zip + " -r -q \"$1\" \"$2\"";
  // After -c, the arguments become $0, $1 and $2: the private folder, the archive and the folder
  // to pack. Passed this way and quoted, the spaces in the report's name do no harm. Through exec,
  // the status is zip's own.
  Updates::RunResult zipped = Updates::run("/bin/sh", {"-c", script, priv, b.archive, b.name});
  if (zipped.status != 0) {
    fs::remove_all(priv, ec);
    std::string said = trimmed(zipped.out.substr(0, 300));
    return Failed{"Couldn't make the archive (zip ended with status " +
                  std::to_string(zipped.status) + (said.empty() ? "" : ": " + said) + ")."};
  }
  // Leaves the archive alone in the private folder, so that removeFolder() can delete the folder
  // once the archive is gone.
  fs::remove_all(work, ec);
  b.summary = summary(text);
  return b;
}

// Works by rmdir, which refuses a folder with anything in it: called too early, it leaves the
// archive in place.
void Report::removeFolder(const std::string& archive) {
  fs::path folder = fs::path(archive).parent_path();
  // Only a folder this report made, and only once nothing is left in it.
  if (folder.filename().string().rfind(FOLDER_PREFIX, 0) != 0) return;
  ::rmdir(folder.c_str());
}

}  // namespace marovek::app
