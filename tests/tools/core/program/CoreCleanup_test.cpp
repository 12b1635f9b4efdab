#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/tools/core/program/CoreRun.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

// The clean-up looks at every process of the machine, so these runs happen in a PID namespace
// of their own: nothing outside the test can be taken for a core. Inside it the shell that
// starts everything is process 1, which is also the core's parent.
const char* const LEFTOVERS = R"SH(
# Left behind by earlier app runs: other parents. Each is started through a shell whose own
# command line names the core too; the shell is a bystander.
export D
for n in other bare stubborn notcore foreign helper bystander; do
  prog="$D/bin/MAROVEK Core"
  case $n in
    other|stubborn|foreign) set -- --log ;; bare) set -- ;; notcore) set -- --other ;;
    helper) prog="$D/bin/node"; set -- "$D/tools/helper.mjs" ;;
    bystander) prog=tail; set -- -f "$D/bin/MAROVEK Core" ;;
  esac
  if [ $n = stubborn ]; then export IGNORE=1; else unset IGNORE; fi
  export n
  if [ $n = foreign ]; then
    sh -c 'setpriv --reuid=65534 --regid=65534 --clear-groups "$0" "$@" >/dev/null & echo $! > "$D/$n"; wait' "$prog" "$@" &
  else
    sh -c '"$0" "$@" >/dev/null & echo $! > "$D/$n"; wait' "$prog" "$@" &
  fi
done
unset IGNORE
# Started by the core's own parent.
"$D/bin/MAROVEK Core" --log & SIB=$!
sleep 0.5
# A settings write that "other" has under way when it is stopped.
mkdir -p "$D/support"
echo '{}' > "$D/support/.devices.json.tmp-$(cat "$D/other")-0-0"
)SH";

const char* const RUN_CORE = R"SH(
T0=$(date +%s%N)
MAROVEK_NO_IO=1 "$CORE" > "$D/core.txt" 2>&1 & C=$!
i=0; while ! grep -qs 'на порту' "$D/core.txt" && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done
echo $(( ($(date +%s%N) - T0) / 1000000 )) > "$D/ready_ms"
# Of the core's life so far, the time its main thread was neither running nor waiting for a
# processor: a settle sleep shows there, a machine too busy to run it does not.
UP=$(cut -d' ' -f1 /proc/uptime); UP=$(( ${UP%.*} * 1000 + 1${UP#*.}0 - 1000 ))
set -- $(sed 's/.*) //' /proc/$C/stat); START=$(( ${20} * 1000 / $(getconf CLK_TCK) ))
set -- $(cat /proc/$C/schedstat)
echo $(( UP - START - ($1 + $2) / 1000000 )) > "$D/off_cpu_ms"
for n in other bare stubborn notcore foreign helper bystander; do
  [ -f "$D/$n" ] || continue
  if kill -0 "$(cat "$D/$n")" 2>/dev/null; then echo "$n alive"; else echo "$n gone"; fi
done
if [ -n "$SIB" ] && kill -0 $SIB; then echo "sibling alive"; fi
if kill -0 $C; then echo "core alive"; fi
kill -TERM $C; wait $C; echo "core exit $?"
)SH";

// Runs the scene (or just the core when `dummies` is false) and returns what it printed.
struct Scene {
  CoreRun run;
  std::string printed, core;

  bool play(bool dummies) {
    const std::string& d = run.dir.path;
    ::chmod(d.c_str(), 0755);
    // The leftovers are copies of a program that idles (and ignores SIGTERM under IGNORE),
    // so that their program files are named as the core's and the interpreter's are.
    std::filesystem::create_directories(d + "/bin");
    std::filesystem::create_directories(d + "/tools");
    ::chmod((d + "/bin").c_str(), 0755);
    for (const char* name : {"MAROVEK Core", "node"}) {
      std::filesystem::copy_file(IDLE_PROGRAM, d + "/bin/" + name);
      ::chmod((d + "/bin/" + name).c_str(), 0755);
    }
    std::ofstream(d + "/tools/helper.mjs") << "";
    std::string script = std::string("CORE=$1; D=$2\n") + (dummies ? LEFTOVERS : "") + RUN_CORE;
    auto probe = Process::runTool("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", "true"});
    if (probe.status != 0) return false;
    run.startVia("/usr/bin/unshare",
                 {"--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script, "sh", CORE, d},
                 {{"MAROVEK_APP", "1"}});
    auto st = run.wait(60s);
    EXPECT_TRUE(st);
    printed = run.output();
    core = slurp(d + "/core.txt");
    return true;
  }

  std::string pid(const std::string& name) const {
    std::string p = slurp(run.dir.path + "/" + name);
    while (!p.empty() && p.back() == '\n') p.pop_back();
    return p;
  }
};

TEST(CoreCleanup, StopsOtherCoresOfTheUserOnly) {
  Scene s;
  ASSERT_TRUE(s.play(true)) << "no PID namespaces (unshare --pid) here";
  EXPECT_EQ(s.printed,
            "other gone\nbare gone\nstubborn gone\nnotcore alive\nforeign alive\n"
            "helper gone\nbystander alive\nsibling alive\ncore alive\ncore exit 0\n")
      << s.core;
  // One line names every core stopped, the one that ignored SIGTERM included, before the
  // server opens.
  const std::string line = "остановил другой помощник (pid ";
  auto at = s.core.find(line);
  ASSERT_NE(at, std::string::npos) << s.core;
  std::string ids = s.core.substr(at + line.size(), s.core.find(')', at) - at - line.size());
  std::vector<std::string> want = {s.pid("other"), s.pid("bare"), s.pid("stubborn"),
                                   s.pid("helper")};
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return std::stoi(a) < std::stoi(b); });
  EXPECT_EQ(ids, want[0] + ", " + want[1] + ", " + want[2] + ", " + want[3]);
  EXPECT_LT(at, s.core.find("Core: жду Serato на порту"));
  // The temporary of the write cut short by the stop is gone with it.
  EXPECT_FALSE(std::filesystem::exists(s.run.dir.path + "/support/.devices.json.tmp-" +
                                       s.pid("other") + "-0-0"));
  // The settle is seen by the measure the start without one is judged on.
  EXPECT_GE(std::stoi("0" + s.pid("off_cpu_ms")), 4000);
  EXPECT_EQ(s.core.find("приложение помощника закрылось"), std::string::npos);
}

TEST(CoreCleanup, NothingToStopStartsAtOnce) {
  Scene s;
  ASSERT_TRUE(s.play(false)) << "no PID namespaces (unshare --pid) here";
  // With others to stop the core holds its port back for the 4 s settle; alone it opens it as
  // soon as it has started. Judged on the time its main thread spent off the processor without
  // waiting for one, which a loaded machine does not stretch as it stretches the start-up.
  EXPECT_LT(std::stoi("0" + s.pid("off_cpu_ms")), 4000)
      << s.core << "ready after " << s.pid("ready_ms") << " ms";
  EXPECT_EQ(s.printed, "core alive\ncore exit 0\n") << s.core;
  EXPECT_EQ(s.core.find("остановил"), std::string::npos) << s.core;
  EXPECT_NE(s.core.find("Core: жду Serato на порту"), std::string::npos) << s.core;
}

}  // namespace
}  // namespace marovek::test
