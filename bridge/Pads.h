// Hardware pad controllers: the five known controllers (profiles), the devices opened on their
// MIDI ports, their LEDs painted from the phone's pad table, and their input played as actions
// of that table; controllers the user bound by learning act through the same presses. Everything
// here runs on the main queue; MIDI input hops there, holding the device and Pads weakly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/TimerSource.h"
#include "platform/midi/MidiClient.h"
#include "shared/JS.h"

namespace marovek::bridge {

class Pads {
 public:
  using Bytes = std::vector<uint8_t>;
  using Rgb = std::array<int, 3>;

  struct Hooks {
    std::function<void(const Bytes&)> toSerato;
    std::function<void(int track, int step)> onSeqStep;
    std::function<void(const std::string& event, bool down)> onEvent;
    std::function<void(int deck, double amount)> onTempo;
    std::function<void(const std::string& name, const Bytes&)> onLearn;
    std::function<void(const std::vector<std::string>&)> onInputs;
    std::function<void(const std::string&)> log;
  };

  // The MIDI side as the runtime sees it (the Bridge's client, or a stand-in in tests).
  // Handlers may be called on any thread.
  class Ports {
   public:
    using Handler = std::function<void(const Bytes&)>;
    struct Input {
      virtual ~Input() = default;
    };
    virtual ~Ports() = default;
    virtual std::vector<MidiEndpoint> sources() = 0;
    virtual std::vector<MidiEndpoint> destinations() = 0;
    virtual std::unique_ptr<Input> listen(MidiRef source, bool sysex, Handler on) = 0;
    virtual void send(MidiRef destination, const Bytes& message) = 0;
    // `changed` runs, on any thread, whenever the ports may have changed; none by default.
    virtual void watch(std::function<void()> changed) { (void)changed; }
  };
  // Over the Bridge's one MIDI client.
  static std::shared_ptr<Ports> midiPorts();

  struct Profile {
    using Match = std::function<bool(const std::string& port)>;
    template <class T>
    using Decoder = std::function<T(const Bytes&)>;

    std::string name;
    Match input;
    Match leds;  // none: no LEDs
    int count = 16;
    std::function<std::pair<int, int>(int cell)> cells;  // (view k, index i); none: one view
    double gapMs = 15;
    std::vector<Bytes> initMsgs;
    Decoder<int> pad;
    Decoder<int> pad2;
    Decoder<std::optional<int>> key;
    Decoder<int> knob;
    Decoder<std::optional<int>> knobFn;
    Decoder<std::optional<int>> shift;
    Decoder<std::optional<int>> quantize;
    Decoder<std::optional<int>> bend;
    bool padsOwn = false;
    Decoder<std::optional<std::pair<std::string, bool>>> button;
    Decoder<bool> ack;
    std::function<Bytes(int cell, const Rgb& colour, const std::vector<Rgb>& all)> color;
  };

  struct View {
    std::vector<JS> c;  // 16 colours
    std::vector<JS> a;  // 16 actions (null: none)
    bool deck = false;
  };

  struct Device {
    Profile pr;
    bool generic = false;
    struct Held {
      int id;
      JS a;
    };
    std::map<std::string, Held> held;
    std::vector<std::optional<Rgb>> shown;
    bool busy = false;
    int waitToken = 0;
    std::unique_ptr<Ports::Input> input, ackIn;
    MidiRef out = 0;
    uint64_t repeatItem = 0;  // id of the pending auto-repeat; raising it cancels that repeat
    bool shift = false, qUp = false, xHeld = false;
    std::function<void()> onAck;
  };

  static constexpr int PADS = 16;
  static constexpr int MPK_CENTER = 60;
  static const Rgb PLAYHEAD;
  static const std::array<int, 6> JP_TAIL;
  static const Bytes LP_HEAD;
  static const std::array<int, 4> JP_ROWS;
  static const std::map<int, std::string> JP_BUTTONS;
  static const std::vector<Profile>& PROFILES();

  static std::pair<int, int> gridCell(int i);
  static std::pair<int, int> gridRC(int i);
  static int gridPad(int row, int col);
  static Bytes pack7(const std::vector<int>& values);
  static Bytes smcColor(int cell, const Rgb& colour);
  static Bytes jpColor(int cell, const std::vector<Rgb>& all);
  // A held key: "p" + pad, "q" + second-layer pad, "k" + note.
  static std::string heldKey(char kind, int n);

  explicit Pads(Hooks hooks);
  ~Pads();
  Pads(const Pads&) = delete;
  Pads& operator=(const Pads&) = delete;

  // Starts watching the ports: a scan now, then every 2 s, and the blink phase every 0.3 s.
  void start(std::shared_ptr<Ports> ports);

  void scan();
  void blink();
  void setTable(const JS& table);
  void setRoles(const JS& value);
  void setMaps(const JS& value);
  void setLearn(const JS& value);
  void setStep(int step);
  std::vector<std::string> connected() const;
  // One message of a device's input, on the main queue.
  void input(const std::shared_ptr<Device>& device, const Bytes& msg);

  void paintAll();

  Hooks hooks;
  JS consts;

  // State, readable by tests.
  const JS& table() const { return table_; }
  const JS& roles() const { return roles_; }
  const JS& maps() const { return maps_; }
  const std::optional<std::string>& learnName() const { return learnName_; }
  int playStep() const { return playStep_; }
  bool blinkOff() const { return blinkOff_; }
  const std::map<std::string, std::shared_ptr<Device>>& devices() const { return devices_; }
  const std::vector<std::string>& inputs() const { return inputs_; }

 private:
  // Runtime
  bool open(const Profile& pr, const std::vector<MidiEndpoint>& srcs,
            const std::vector<MidiEndpoint>& dsts);
  void openGeneric(const std::string& name, const std::vector<MidiEndpoint>& srcs);
  void add(const std::shared_ptr<Device>& d);
  void close(const std::string& name);
  Ports::Handler hop(const std::shared_ptr<Device>& d);
  const View& view(const Device& d) const;
  const View* deckView(int k) const;
  JS padAction(const Device& d, int p) const;

  // LEDs
  void paint(const std::shared_ptr<Device>& d);
  Rgb want(const Device& d, int cell) const;
  void paintNext(const std::shared_ptr<Device>& d, double t0, int sent, int lost);
  void finish(Device& d, double t0, int sent, int lost);

  // Input and actions
  void route(const std::shared_ptr<Device>& d, const Bytes& msg);
  void routeGeneric(const std::shared_ptr<Device>& d, const Bytes& msg);
  void hit(const std::shared_ptr<Device>& d, const std::string& key, const JS& binding,
           std::optional<bool> down, int value);
  JS keyAction(int note) const;
  void press(const std::shared_ptr<Device>& d, const std::string& key, const JS& action);
  void release(const std::shared_ptr<Device>& d, const std::string& key);
  void schedule(const std::shared_ptr<Device>& d, const std::string& key, int id,
                std::function<void()> again, double delayS);
  void knobSend(const JS& binding, int value);
  // Sends a message the Bridge builds; dropped when a byte leaves its range.
  bool sendBuilt(int64_t status, int64_t d1, int64_t d2);
  void send(const Bytes& m);

  std::shared_ptr<Ports> ports_;
  JS table_ = JS::Object{};
  View tableView_;  // the table's colours and actions (tc, ta)
  std::vector<JS> tt_;
  std::optional<std::vector<View>> tD_;
  int playStep_ = -1;
  std::map<std::string, std::shared_ptr<Device>> devices_;
  std::vector<std::string> order_;
  struct Last {
    int v;
    double t;  // raw monotonic ms
  };
  std::map<std::string, Last> lastSent_;
  bool blinkOff_ = false;
  JS roles_ = JS::Object{}, maps_ = JS::Object{};
  std::optional<std::string> learnName_;
  std::vector<std::string> inputs_;
  int heldSeq_ = 0;
  uint64_t repeatSeq_ = 0;
  std::vector<std::shared_ptr<TimerSource>> timers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace marovek::bridge
