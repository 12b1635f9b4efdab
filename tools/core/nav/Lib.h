#pragma once

#include <sys/types.h>

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/JS.h"
#include "tools/core/host/SeratoHost.h"
#include "tools/core/library/Align.h"
#include "tools/core/library/FileCrate.h"
#include "tools/core/library/Rows.h"
#include "tools/core/library/SeratoDB.h"
#include "tools/core/nav/Job.h"
#include "tools/core/nav/Task.h"
#include "tools/core/phone/PacedLanes.h"

namespace marovek {

class Queue;

class Core;
class Deck;
class FdSource;
class ProcessSource;
class TimerSource;
class WorkItem;

// One row of the phone's library panel.
struct PanelItem {
  std::string id;
  std::string name;
  int depth = 0;
  bool smart = false;
  bool special = false;
  std::optional<int64_t> dbId;
  bool fav = false;
  bool operator==(const PanelItem&) const = default;
};

// The library navigator: mirrors Serato's library panel to the phones that show their library
// screen, talks to the screen watcher over loopback UDP and watches master.sqlite. Made once by
// the core's start-up and kept for the life of the process. Main queue only.
class Lib : public std::enable_shared_from_this<Lib> {
 public:
  // The list open on the phone.
  struct OpenCrate {
    std::string id;
    std::string name;
    bool byTitle = false;
    bool light = false;
    Library::Rows tracks;
    // Not read whole (its file could not be read, or ends inside a record): read again when next
    // needed, the crate reported again or the library opened again.
    bool partial = false;
    // Which list this is: every list made has its own, never used again (a list's storage may
    // be). Lists are read on other threads too.
    uint64_t gen = nextGen();
    static uint64_t nextGen() {
      static std::atomic<uint64_t> last{0};
      return ++last;
    }
  };
  struct Expect {
    int pos = 0;
    double at = 0;
  };
  struct Anchor {
    int fs = 0;
    int idx = 0;
  };
  // One job waiting in ask() for the watcher's reply.
  struct Waiter {
    uint64_t id = 0;
    std::string area;  // for "rows": the area asked for
    std::function<void(std::optional<JS>)> fn;
  };

  // The watcher channel's ports on loopback: reports in, commands out.
  static constexpr uint16_t PORT_IN = 47404;
  static constexpr uint16_t PORT_OUT = 47405;

  static std::string EXP_FILE();
  static std::string STEP_FILE();
  static std::string SCROLL_FILE();
  static std::string FOCUS_FILE();
  // Replaces one of the files above whole, making the support folder first (a fresh install
  // has none until something is saved).
  static void saveFile(const std::string& path, const std::string& text);

  // Reads the settings files; keeps the core, which outlives it.
  explicit Lib(Core& core);
  ~Lib();
  Lib(const Lib&) = delete;
  Lib& operator=(const Lib&) = delete;

  // The watcher socket, the 15 ms database tick, the 5 s client expiry and the closures into
  // the core.
  void start();
  // A phone opened, refreshed (shown) or closed its library screen.
  void setOpen(const std::string& id, bool shown);
  // A phone lost its connection: a library screen it had open counts as closed.
  void phoneGone(const std::string& id);
  // Serato's remote session has paired: the next database tick opens or checks at once.
  void seratoConnected();
  // A snapshot of the navigator's state for the development route.
  JS debugState();
  void log(std::string_view text);
  // An operation that measured itself: logged when it took more than 30 ms.
  void logTook(std::string_view what, double ms);

  // The watcher channel.
  void udp(std::string_view text);
  void dbWatch(bool on);
  // Sends `cmd` and suspends the calling job until the reply holding `key` arrives or `ms`
  // passes (then absent).
  struct Ask {
    Lib* lib;
    std::string cmd, key;
    double ms;
    std::optional<JS> result;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h);
    std::optional<JS> await_resume() { return std::move(result); }
  };
  Ask ask(std::string cmd, std::string key, double ms = 1500) {
    return Ask{this, std::move(cmd), std::move(key), ms, std::nullopt};
  }
  // One batch of the port's own socket: the datagrams of this user's sockets, the first of a
  // sender new to the port giving it a socket of its own (peer).
  void readable();
  // Datagrams read from a socket a turn at most: a flood at the port holds the main queue for
  // one batch, not for as long as it lasts.
  static constexpr int BATCH = 64;
  // One datagram, after its sender has been accepted.
  void datagram(std::string_view bytes);
  void watchStart();
  bool watchSeesFocus() const;

  // Phone messages.
  void send(const JS& obj);
  // A message of a long list: paced, behind the other messages; for every phone, or for the
  // phones `to` names.
  void sendBulk(const JS& obj, const BulkTo& to = {});
  void setFocus(const JS* f);
  void saveFocus(const std::string& f);
  void initialFocus();
  void playedTick(const Deck& deck);
  // Turns the watcher's reported highlight moves into a selected panel row.
  void showSteps();
  void sendCrates();
  void sendCrate();
  // Sends more of the open list's rows to each phone that can take them; the rest follows when
  // it has (PhoneOut::onBulkRoom).
  void pumpList();
  // The sending of the list `gen` (another list that replaced it ends the sending): where each
  // phone is in its rows and, after them, its cursor and sort.
  struct ListSend {
    uint64_t gen = 0;
    PacedLanes lanes;
  };
  std::optional<ListSend> listSend;
  // A pump that used up its slice of the main queue has its continuation queued.
  bool pumpQueued = false;
  void sendSort();
  // The "sort" update of the active database list, when the database names its sort.
  std::optional<JS> sortUpdate();
  void sendPrepare(const SeratoDB::Prepare& p);
  int prepIdx(std::optional<int64_t> asset) const;
  void selectCrate(const PanelItem& item);
  // Reads the list of a crate or of All from Serato's files off the main queue, and opens it
  // once read if it is still the one asked for (LibFiles.cpp).
  void loadFileList(const PanelItem& item);
  // Counts the lists asked for and the library's closings: a file list read for an older count
  // is not taken.
  uint64_t fileListGen = 0;
  // The light list (its gen) whose read the library's closing overtook: relist() reads it again
  // when it is next needed.
  uint64_t listLost = 0;
  // The read (its fileListGen) of a list not read whole that is being read again, 0 for none.
  uint64_t partialRead = 0;
  // Reads the open list again when its read was lost or not whole.
  void relist();
  // Lets the open list go; a big one is freed off the main queue.
  void dropList();
  // A track row for the phone: n, title, artist, BPM, key, played.
  JS trackRow(const Library::RowView& t) const;

  // The panel model.
  // The panel lists by reference to their memos: valid until the next call of any of them.
  // libList reads Serato's crate files again 5 s after the last reading, off the main queue.
  const std::vector<PanelItem>& libList();
  // A reading of the crate files taken as the panel's crates.
  void takeCrates(std::vector<Library::FileCrate> files);
  bool refreshSpecials();
  const std::vector<PanelItem>& panel();
  const std::vector<PanelItem>& visible();
  static std::vector<std::string> parents(std::string_view id);
  std::optional<std::string> curId() const;
  // A special row's panel id, "@" and its place in Library::SPECIAL_ROWS; the place of a special
  // row's name there, -1 when it is none.
  static std::string specialId(long at);
  static int specialAt(std::string_view name);
  int index();
  int visPos(const std::optional<std::string>& id);
  int curVis();
  void saveExpanded();
  void toggleCrate(int row);
  // Once the cursor is on the crate: Left (collapse) or Right (expand) with the focus on the
  // crate panel, then the model.
  Task<void> toggleHere(PanelItem item, bool collapse);

  // Screen alignment: places the watcher's crate rows on the visible panel, adopting a crate
  // the user expanded or collapsed in Serato when the rows show it. `vis` is the visible list
  // the alignment's indices refer to. `fs`: the frame the rows were read from, when known.
  struct Aligned {
    Library::Align a;
    std::shared_ptr<const std::vector<PanelItem>> vis;
  };
  std::optional<Aligned> alignVisible(const JS::Array& rows, double selY,
                                      std::optional<int> fs = std::nullopt);
  // alignVisible places in the calling task: not while an alignment is placed aside (alignBusy).
  // alignThen: the same, with `done` called on the main queue once the rows are placed: at once
  // for a small panel; for a big one the placing runs off the main queue. Alignments and the
  // watcher's reports are taken in the order they came: those that come while one is placed
  // wait for it (alignLine).
  void alignThen(const JS::Array& rows, double selY, std::optional<int> fs,
                 std::function<void(std::optional<Aligned>)> done);
  // Suspends the calling job until alignThen is done.
  struct AlignWait {
    Lib* lib;
    JS::Array rows;
    double selY;
    std::optional<Aligned> result{};
    bool done = false, waiting = false;
    std::coroutine_handle<> h{};
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> hh);
    std::optional<Aligned> await_resume() { return std::move(result); }
  };
  AlignWait alignWait(JS::Array rows, double selY) { return AlignWait{this, std::move(rows), selY}; }
  // Panels up to this many entries are aligned in place: the search takes well under a
  // millisecond there, less than handing it over.
  static constexpr size_t ALIGN_INLINE = 300;
  // An alignment is being placed off the main queue; what came meanwhile waits in alignLine,
  // in its order. Of the reports whose crate rows are to be placed only the newest waits: an
  // older one gives it the track reading it lacks, keeps its focus and error where it stood,
  // and the track readings between them give way to the newer one's.
  bool alignBusy = false;
  struct AlignRun;
  // A watcher report (`before` it, what reports dropped at the bound still had to say), or an
  // alignment a job waits for (run).
  struct Waiting {
    std::optional<JS> before;
    std::optional<JS> report;
    std::shared_ptr<AlignRun> run;
  };
  std::deque<Waiting> alignLine;
  // At most this many reports wait. Beyond it the oldest gives way: its focus, track reading and
  // error are taken just before the report after it, its highlight move is dropped (the steps
  // then wait for the next placement).
  static constexpr size_t LINE_BOUND = 64;
  // The queue the searches of big panels run on: the shared pool unless replaced.
  std::shared_ptr<Queue> alignQueue;
  // The navigator's own last expand or collapse. The watcher reads the crate panel up to a second
  // after the frame (later under load): a reading of a frame from before the key would undo it.
  struct OwnToggle {
    std::string id;
    bool collapsed = false;
    std::optional<int> fs;  // the newest crate frame heard when the key went
    double at = 0;          // monotonic
  };
  std::optional<OwnToggle> ownToggle;
  static constexpr double TOGGLE_HOLD = 2500;
  // Whether the expanded set `h`, read off frame `fs`, undoes the own toggle while a reading
  // may still be older than its key.
  bool undoesOwnToggle(const std::vector<std::string>& h, std::optional<int> fs) const;
  // The same against the toggle `own` at monotonic time `now`.
  static bool undoes(const std::optional<OwnToggle>& own, double now, const std::vector<std::string>& h,
                     std::optional<int> fs);

  // ---- navigation jobs (one at a time; a newer request supersedes the queued ones) ----
  using Pos = std::function<int()>;
  // A row the watcher recognised (its text and icon class, when sent), matched once: whether it
  // is the target, and the list index it stands for (−1 when none).
  struct RowHit {
    bool target = false;
    int index = -1;
  };
  using RowMatch = std::function<RowHit(const std::string& text, std::optional<int> cls)>;
  // The ways to move Serato's cursor, replaceable by tests. Each answers whether the cursor
  // reached the target.
  struct Ways {
    std::function<Task<bool>(std::string area)> tabTo;
    std::function<Task<bool>(std::string focus, std::string label, Pos target, Pos cur,
                             std::optional<std::string> expect)>
        blindGo;
    std::function<Task<bool>(std::string label, Pos target, Pos cur, std::optional<std::string> expect)>
        jumpTo;
    std::function<Task<bool>(std::string area, std::string label, RowMatch match, int targetIdx,
                             std::optional<std::string> expect)>
        clickTo;
    std::function<Task<bool>(std::string id, std::string label, int gen)> keyGotoCrate;
    // The crate driver as the expand/collapse command reaches it.
    std::function<Task<void>(int row, std::function<void()> done)> gotoCrate;
  } ways;
  // The finished-or-not state of one queued job.
  struct NavSlot {
    bool done = false;
    std::coroutine_handle<> next;
  };
  static constexpr double KNOB_GAP = 80;
  // Milliseconds on the monotonic reading of the clock in force: every interval of the jobs,
  // the knob timeline, batches, walks and chases, so a wall-clock change holds none of them.
  static double monoMs();
  void nav(std::function<Task<void>()> job);
  bool navCancelled() const { return navRun != navGen; }
  bool dbNav() const { return dbMode(); }
  struct Sleep {
    Lib* lib;
    double ms;
    bool await_ready() const noexcept { return !(ms > 0); }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}
  };
  // Suspends the calling job; negative or NaN waits nothing.
  Sleep sleep(double ms) { return Sleep{this, ms}; }
  // Runs a task as a job of its own, not through the queue.
  static Job detach(Task<void> t);
  // The drivers.
  Task<void> gotoTrack(int n);
  Task<void> gotoCrate(int n, std::function<void()> done);
  Task<void> gotoPrepare(int n);
  // The browse knob and the steps (`sendSteps`: the cursor steps; `steps` holds the watcher's
  // reported moves).
  double jump(int n);
  void burst(int dir, int count);
  Task<void> waitFor(std::function<bool()> cond, double limit);
  // A list the database shows must stay unchanged this long before it is taken over.
  static constexpr double LIST_SETTLE = 300;
  // How long after a blind move that showed nothing the database may still commit it.
  static constexpr double LATE_COMMIT = 1000;
  // In database mode, while the database is ahead of what the navigator took over (a new active
  // list still settling, a commit no pass has read yet), waits until it has caught up
  // (bounded): a cursor that moved to another list shows only then.
  Task<void> listTaken();
  bool dbBehind();
  // Returns once the position has kept one value for `quiet` ms and the knob is quiet (bounded).
  Task<void> settle(Pos pos, double limit, double quiet = 150);
  // Only the screen watcher follows the cursor: its track reading comes some frames after the
  // screen and is read on the way, so a move is judged on a reading that has stopped changing.
  bool watchTrails() const { return !dbNav() && watchSeesFocus(); }
  static constexpr double WATCH_LAG = 2500;   // longest the watcher takes to see a move
  static constexpr double WATCH_QUIET = 600;  // a reading unchanged this long is where it stands
  static constexpr double KEEPS_UP = 600;     // a reading that moves this soon follows the screen
  Task<bool> jumpTo(std::string label, Pos target, Pos cur, std::optional<std::string> expect);
  void confirmCursor();
  int sendSteps(int n);
  void stepTune(int sent, int landed);
  // A recognised number cell: one to four digits, blanks around allowed.
  static std::optional<int> trackCell(const std::string& text);
  // The panel row a recognised crate row stands for; cls is the icon class (1 smart, 0 plain,
  // -1 undecided).
  std::optional<std::string> rowId(const std::string& text, int cls);
  // The rows of the track list standing for track number n (by title when the open crate's
  // list is read by title, else by the number cell), and of the crate panel for panel row id.
  RowMatch trackRows(int n);
  // Where track number n stands in the open crate's list; −1 when not there.
  int trackIndex(std::optional<int> n) const;
  RowMatch crateRows(std::string id);
  // Step-by-step approach on timers; `done` runs only on arrival.
  void chase(std::string label, Pos target, Pos cur, std::function<void()> done = {});
  // Where knob and step batches go ({"midi":…,"gap":…}): the Bridge unless replaced.
  std::function<void(const JS& batch)> toBridge;

  // ---- focus, blind moves, arrow keys, clicks, Prepare and search ----
  // Serato's Tab control once over MIDI.
  void midiTab();
  // The believed focus one step along Serato's Tab cycle; unknown stays unknown.
  void advanceFocus();
  static std::string tabNext(const std::string& f, bool prepShown);
  Task<bool> tabTo(std::string target);
  Task<void> tabsTo(std::string target);
  Task<void> probeFocus();
  // The phone's focus switch.
  Task<void> switchFocus();
  Task<bool> blindGo(std::string f, std::string label, Pos target, Pos cur, std::optional<std::string> expect);
  Task<bool> keyGotoCrate(std::string id, std::string label, int gen);
  Task<void> waitSettled(int target, double limit);
  Task<bool> clickTo(std::string area, std::string label, RowMatch match, int targetIdx,
                     std::optional<std::string> expect);
  void prepareTab(bool shown);
  Task<void> prep();
  void search(std::string text);
  // The text a search types: control characters as spaces, at most 80 characters.
  static std::string searchText(std::string_view raw);
  struct Scroll {
    double rate = 1.0;
    bool warp = false;
  };
  // library-scroll.json's content over the defaults; a rate out of 0.5…6 is clamped.
  static Scroll readScroll(std::string_view text);
  void saveScroll() const;
  // Keystroke commands to the app, replaceable by tests.
  std::function<void(std::string_view)> keys;
  std::optional<Scroll> scroll;
  bool midiTabDead = false;
  bool tabDead = false;
  bool keysDead = false;
  std::shared_ptr<WorkItem> searchT;
  // Focus reports of the watcher (an empty one included): how many, and the latest.
  int watchFocusSeq = 0;
  std::string watchFocusLast;
  double focusMono = 0;  // monotonic time of the last setFocus
  // Focus switches waiting on the watcher to see the focus move: its reports are taken even
  // once the database mode has begun meanwhile.
  int focusWatch = 0;
  Task<void> watchFocus(std::function<bool()> there, double limit);
  void installInput();

  std::shared_ptr<NavSlot> navTask;
  int navGen = 0;
  int navRun = 0;
  double knobFreeAt = 0;  // monotonic
  double knobAccel = 4.0;
  bool jumpDead = false;
  int jumpFails = 0;
  double jumpDeadAt = 0;  // monotonic
  std::unordered_map<std::string, double> alignCache;
  // The panel made ready for alignments while it stays the same (LibAlign.cpp).
  struct AlignPanel;
  std::shared_ptr<AlignPanel> alignPanel;
  // Makes the panel ready for alignments on `q`, off the main queue, once it has moved: the
  // first watcher report after that only places its rows.
  void prepareAlign(const std::shared_ptr<Queue>& q);
  // One alignment's steps (LibAlign.cpp): the rows read off a report (none when they are no
  // screen), the model taken when its turn comes, the search (any queue: it reads only the run
  // and the cache), and what it found applied to the model.
  std::shared_ptr<AlignRun> alignRun(const JS::Array& rows, double selY, std::optional<int> fs);
  void alignModel(AlignRun& run);
  static void alignSearch(AlignRun& run, std::unordered_map<std::string, double>& cache);
  std::optional<Aligned> alignFound(AlignRun& run);
  // alignThen for what has its turn now: placed at once, whatever waits behind it.
  void alignTurn(const JS::Array& rows, double selY, std::optional<int> fs,
                 std::function<void(std::optional<Aligned>)> done);
  void alignStart(const std::shared_ptr<AlignRun>& run);
  void alignDone(const std::shared_ptr<AlignRun>& run);
  // A report's crate rows that are placed on the panel, and the highlight's y, when it has them.
  static const JS::Array* screenOf(const JS& report, double* selY = nullptr);
  // A report of a highlight move alone.
  static bool isMove(const JS& report);
  // Puts a watcher report in the line, folding outdated ones into it, within the bound.
  void lineUp(JS report);
  // Takes what waits in the line, in order, until an alignment is placed aside.
  void takeTurns();
  bool turning = false;

  // The database tick and its sync.
  void dbTick();
  // Opens master.sqlite for the main queue: the open reads the file's schema, so it is done
  // aside (inline when syncInline) and the connection is taken over by dbAdopt, which logs
  // what was opened; false when there is nothing to use.
  void dbOpen();
  bool dbAdopt(std::shared_ptr<SeratoDB> d);
  // A pass: when the database moved on since the last one, its reads run on a connection of
  // their own off the main queue (inline when syncInline), and the main queue applies what
  // they found once they are in, in the order the pass has always had. One read at a time.
  void dbSync();
  // The reads of one pass and the active list's tracks (an open crate without its id and
  // name), read only once a pass asked for them. Defined in LibSync.cpp.
  struct SyncRead;
  struct ListWant {
    int64_t ctx = 0;
    std::string table, index;
    bool operator==(const ListWant&) const = default;
  };
  // Take a pass's reads over in its order: Prepare and the panel (false when the pass stops
  // there; panelMoved: the panel is to be sent to the phones), then the active list, its
  // takeover and its cursor (true when another read is wanted at once: the tracks of a list
  // that has just settled).
  bool applyPanel(SyncRead& got, bool& panelMoved);
  bool applyList(SyncRead& got);
  // A pass cut short: the next tick runs it again. False, for the pass's callers.
  bool retryPass();
  // The steps of applyList: the crate of several that the list belongs to (the one nearest the
  // last highlight), a settled list taken over, the selection and no active list at all.
  struct ListRead;
  std::optional<int64_t> nearestCandidate(const std::vector<int64_t>& candidates);
  void takeList(const SeratoDB::Active& act, const std::string& key, ListRead& read);
  void selectAsset(std::optional<int64_t> sel);
  void noActiveList();
  // Reads on the main queue's own connection, in the calling pass, reads the lists of Serato's
  // files and writes the expanded crates' file in the calling task: for tests that drive the
  // passes and the lists step by step.
  bool syncInline = false;
  // For tests: called by a pass's reads, on the thread that reads, with "search" before the
  // search text is read and "done" once all are.
  std::function<void(const char*)> readHook;
  bool syncing = false;              // the file's opening or a pass's reads are under way aside
  // The takeover of a database list other than the one taken over (sdbListKey): it settles,
  // seen unchanged for LIST_SETTLE, then its tracks are read, then it is taken over.
  struct EarlyList;
  struct ListTake {
    enum class Stage { Idle, Settling, Reading };
    Stage stage = Stage::Idle;
    // The list whose tracks the next read brings.
    std::optional<ListWant> want;
    // The list a phone finds when it opens its library has most likely stood there long
    // before: the next list seen is read at once (readAhead), and its tracks kept while it
    // settles (early), taken over if nothing was committed meanwhile.
    bool readAhead = false;
    std::shared_ptr<EarlyList> early;
  };
  ListTake listTake;
  // A list the database shows waits to be taken over.
  bool listSettling() const { return listTake.stage != ListTake::Stage::Idle; }
  struct Aside;  // the queue and connection of the reads (LibAside.h)
  std::shared_ptr<Aside> aside;
  const std::shared_ptr<Aside>& reads();  // made on first use

  // The integer a report's number stands for: only a finite number whose truncation fits in
  // 32 bits; anything else is absent.
  static std::optional<int> int32Of(const JS* v);

  Core* core;
  std::map<std::string, double> open;
  double watchSeen = 0;
  std::optional<std::vector<PanelItem>> list;
  double listAt = 0;
  std::optional<OpenCrate> crate;
  std::optional<int> cur;
  std::string crateText;
  // The watcher's last reading of the highlighted track's number: it tells a reading only when
  // it changes, so a crate loaded after it is matched against this one.
  std::string trackText;
  std::string focus;
  std::vector<std::string> expanded;
  int lastVis = -1;
  bool onSpecial = false;
  int special = -1;
  std::optional<std::vector<std::string>> specials;
  std::optional<std::string> spUnknown;
  double spAt = 0;
  bool db = false;
  std::optional<SeratoDB::Active> dbAct;
  bool dbActNoList = false;
  std::vector<PanelItem> dbList;
  std::optional<Expect> expect;
  std::map<int, std::optional<int>> steps;
  std::optional<Anchor> anchor;
  std::optional<int> lastFs;
  std::optional<int> shownIdx;
  std::optional<int> shownFs;
  std::optional<int> alignIdx;
  bool lastAlignOk = false;
  std::optional<std::string> unknownCrate;
  double whyAt = 0;
  int stepGap = 30;
  std::set<std::string, std::less<>> played;
  std::unordered_map<std::string, double> playSecs;
  int chaseId = 0;
  std::shared_ptr<WorkItem> loadT;
  std::map<std::string, std::deque<Waiter>> waits;
  int sock = -1;
  std::shared_ptr<FdSource> rsrc;
  // The port is shared, once bound, with one socket of it connected to the latest of this user's
  // sockets heard (the watcher's): its datagrams wait in a buffer of their own, which no
  // stranger's flood at the port can fill. A newer sender's replaces it; the watcher's exit ends
  // it.
  struct Peer;
  std::shared_ptr<Peer> peer;
  bool portShared = false;
  std::shared_ptr<TimerSource> ka;
  std::vector<std::shared_ptr<TimerSource>> timers;
  pid_t watchProc = 0;  // 0: none started
  bool watchRunning = false;
  // A watcher this core started has not been heard from yet: it may have missed "db 1", sent
  // while it was still starting, so the keep-alive repeats the database mode until it speaks.
  bool watchUnheard = false;
  std::shared_ptr<ProcessSource> watchExit;
  std::shared_ptr<SeratoDB> sdb;
  double sdbTry = 0;
  std::optional<int64_t> sdbVer;
  std::string sdbPanelSig;
  std::string sdbListKey;
  std::optional<std::optional<int64_t>> sdbSel;
  std::string prepSig;
  std::vector<int64_t> prepA;
  std::optional<int64_t> prepSelA;
  bool prepOpen = false;
  double focusAt = 0;
  double probeUntil = 0;
  double watchFocusAt = 0;
  bool focusByWatch = false;
  bool watchWrong = false;
  int64_t sdbBadSchema = 0;
  std::string listSeen;
  double listSeenAt = 0;
  bool seratoSearching = false;
  bool searchOn = false;
  std::string seratoQuery;
  struct JumpExpect {
    std::string id;
    double at = 0;
  };
  std::optional<JumpExpect> jumpExpect;
  std::vector<int64_t> favIds;
  bool onFav = false;
  // A list built from the panel's sources: the panel's keyed by panelGen and the mode, the
  // visible rows' by the panel memo they came from (serial) and the sorted expanded set.
  struct Memo {
    uint64_t gen = 0;
    bool db = false;
    uint64_t serial = 0;
    std::vector<std::string> expanded;
    std::vector<PanelItem> v;
  };
  // Counts the changes of the panel's sources (list, dbList, favIds, specials); whoever changes
  // one of them calls panelChanged().
  uint64_t panelGen = 0;
  uint64_t memoSerial = 0;
  void panelChanged() { ++panelGen; }
  // The panel memo `serial` is still the panel: no source changed since it was built.
  bool panelIs(uint64_t serial) const {
    return panelMemo && panelMemo->serial == serial && panelMemo->gen == panelGen &&
           panelMemo->db == db;
  }
  std::optional<Memo> panelMemo;
  std::optional<Memo> visMemo;

  // Serato's process and application, replaceable by tests.
  std::function<std::optional<SeratoHost::Proc>()> process = SeratoHost::process;
  std::function<std::optional<SeratoHost::App>()> runningApp = SeratoHost::runningApp;
  // Where master.sqlite is, replaceable by tests.
  std::string dbFile = SeratoDB::file();

 private:
  void every(double seconds, std::function<void(Lib&)> handler);
  void keepAlive();
  bool dbMode() const { return db && (dbAct || dbActNoList); }
  // The major version of the running Serato, when it runs and reads as one.
  std::optional<int> seratoMajor(std::string* version);
  // The open crate's cursor from the watcher's last track reading; `tell` sends it to the phones.
  void curFromWatch(bool tell);
  // A watcher report, once those before it are taken.
  void watchReport(const std::shared_ptr<const JS>& report);
  // A report's crate rows placed on the panel: the highlight moves there.
  void placed(const Aligned& al, std::optional<int> fs);
  // The rest of a report: its crate text (byText: its rows placed nothing) and track text.
  void reportRest(const JS& o, bool byText, double t0, const char* label);
  // The log line of a report that took long, begun at t0.
  void reportTook(double t0, const char* label);
  // Gives the sender on loopback port `port` a socket of the port of its own.
  void connectPeer(uint16_t port);
  // One batch of a peer's socket.
  void readPeer(const std::shared_ptr<Peer>& p);
  // A crate-row text of a report: the row it names, applied to the highlight.
  void applyCrateText(const std::string& text, const JS& report);
  // Sends the panel after the current work, while a phone shows the library.
  void sendCratesLater();
  void navDefaults();
  void installNav();
  Job navJob(std::shared_ptr<NavSlot> prev, std::shared_ptr<NavSlot> me, int gen,
             std::function<Task<void>()> job);
  void bridge(JS::Array msgs, int gap, double delayMs);
  struct ChaseRun;
  void chaseCheck(const std::shared_ptr<ChaseRun>& s, int t, int c);
  void chaseTick(const std::shared_ptr<ChaseRun>& s);
  struct Walk;
  void walkStep(const std::shared_ptr<Walk>& w);
  void walkLook(const std::shared_ptr<Walk>& w);
  void walk(std::string label, std::string id, std::function<void()> done);
  // A delayed action on the main queue; dropped when the navigator is gone.
  void later(double ms, std::function<void(Lib&)> fn);
  uint64_t waiterIds_ = 0;
};

}  // namespace marovek
