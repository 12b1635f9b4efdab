#!/usr/bin/env bash
# Runs one test in a world of its own:
#   isolate.sh [net] [jack|pipewire] [x11] [pid] [host] -- <program> [args...]
#   net   a network namespace of its own with loopback up: the fixed ports are the test's alone,
#         and no core or phone of another test (or of the user) is reached through them
#   jack  a private JACK server on the dummy driver, named in JACK_DEFAULT_SERVER, in a mount
#         namespace with a /dev/shm of its own: JACK keeps its registry, sockets and semaphores
#         there, so no other server or client is seen, and the machine-wide limit of 8 JACK
#         servers is not shared with other tests
#   pipewire  the same on a private PipeWire daemon, the JACK server of a Linux desktop: its
#         socket in a runtime folder of the test's own (XDG_RUNTIME_DIR, mode 0700), its
#         configuration the test's own (PIPEWIRE_CONFIG_DIR: the dummy driver at 48 kHz and
#         1024 frames, no session manager, nothing of the user's or the system's drop-ins), and
#         PipeWire's JACK library first on LD_LIBRARY_PATH for the test and every program it
#         starts. JACK_DEFAULT_SERVER names a server that does not exist, so that a program on
#         jackd's library reaches none; /dev/shm is the test's own here too. LeakSanitizer is
#         told of PipeWire's own leaks (tests/pipewire-lsan.supp).
#         Either way MAROVEK_JACK_SERVER says which server the test has: "jackd" or "pipewire".
#   x11   a private Xvfb display, named in DISPLAY
#   pid   a process namespace of its own with its own /proc: the test sees only its own
#         processes, so a Serato it starts is the only Serato there is
#   host  a host name of its own ("marovek-test-<pid>-<random>"): what a program announces by Bonjour
#         under the computer's name never clashes with another test's or the user's own
# D-Bus, Avahi and the rest of the file system stay shared (unix sockets on paths cross
# namespaces). What cannot be had fails the test with a message; a test never runs less isolated
# than asked. Listing the tests (--gtest_list_tests) runs the program as it is.
set -uo pipefail

self="$(readlink -f "${BASH_SOURCE[0]}")"
fail() { echo "isolate: $*" >&2; exit 125; }

net=0 jack=0 pipewire=0 x11=0 pid=0 host=0 inside=0
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    net) net=1 ;; jack) jack=1 ;; pipewire) pipewire=1 ;; x11) x11=1 ;; pid) pid=1 ;;
    host) host=1 ;;
    --inside) inside=1 ;;
    *) fail "unknown isolation '$1' (net, jack, pipewire, x11, pid, host)" ;;
  esac
  shift
done
[ $# -ge 2 ] ||
  fail "usage: isolate.sh [net] [jack|pipewire] [x11] [pid] [host] -- <program> [args...]"
[ $jack = 1 ] && [ $pipewire = 1 ] && fail "one JACK server a test: jack or pipewire"
shift
modes=()
[ $net = 1 ] && modes+=(net)
[ $jack = 1 ] && modes+=(jack)
[ $pipewire = 1 ] && modes+=(pipewire)
[ $x11 = 1 ] && modes+=(x11)
[ $pid = 1 ] && modes+=(pid)
[ $host = 1 ] && modes+=(host)

for a in "$@"; do
  [ "$a" = "--gtest_list_tests" ] && exec "$@"
done

# A JACK server of either kind, with a /dev/shm of the test's own (a mount namespace).
server=0
{ [ $jack = 1 ] || [ $pipewire = 1 ]; } && server=1

if [ $inside = 0 ] && { [ $net = 1 ] || [ $server = 1 ] || [ $pid = 1 ] || [ $host = 1 ]; }; then
  flags=()
  [ $net = 1 ] && flags+=(--net)
  [ $server = 1 ] && flags+=(--mount)
  # This script becomes the namespace's first process; /proc is mounted anew for it.
  [ $pid = 1 ] && flags+=(--pid --fork --mount-proc)
  [ $host = 1 ] && flags+=(--uts)
  # Root (as in CI) unshares directly; a user without the right gets a user namespace for it.
  if unshare "${flags[@]}" true 2>/dev/null; then
    exec unshare "${flags[@]}" -- "$self" --inside "${modes[@]}" -- "$@"
  elif unshare "${flags[@]}" --map-root-user true 2>/dev/null; then
    exec unshare "${flags[@]}" --map-root-user -- "$self" --inside "${modes[@]}" -- "$@"
  fi
  fail "cannot make the test's namespaces (unshare ${flags[*]}): run the tests as root"
fi
if [ $inside = 1 ] && [ $net = 1 ]; then
  ip link set lo up 2>/dev/null || fail "cannot bring loopback up in the test's network namespace"
fi
if [ $inside = 1 ] && [ $host = 1 ]; then
  hostname "marovek-test-$$-$RANDOM" 2>/dev/null || fail "cannot name the test's host"
fi
if [ $inside = 1 ] && [ $server = 1 ]; then
  mount -t tmpfs -o mode=1777,size=256m marovek-shm /dev/shm 2>/dev/null ||
    fail "cannot mount a private /dev/shm for the test's JACK server"
fi

tmp="$(mktemp -d /tmp/marovek-isolate-XXXXXX)" || fail "no temporary folder"
jack_pid="" x11_pid="" child=""

stop() {  # stop <pid>: TERM, then KILL after 5 s
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
cleanup() {
  stop "$x11_pid"
  stop "$jack_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null' TERM INT HUP

# Runs the test's JACK server (the command given), and starts it again when it crashes (jackd on
# a loaded machine now and then dies of a segmentation fault), as a user or a sound server
# would: the programs find their server again, and the test goes on. A server that ends
# otherwise, or that the test ended (even if it crashed on the way out), is not started again.
# Ends with its server: told to end, it ends the server and waits for it, so that no other
# server of the name starts while this one still winds down.
jack_server() {
  local status server=""
  trap '[ -n "$server" ] && kill -TERM "$server" 2>/dev/null && wait "$server"; exit 143' TERM
  while :; do
    # jackd makes itself a session leader, and so, where the kernel groups processes by session
    # for scheduling (autogroup), a group of its own: on a loaded machine the kernel then left
    # its runnable request thread unscheduled for up to 45 s at a time, and every client waited
    # as long. A process group leader cannot make a session, so the server stays in the test's.
    perl -e 'setpgrp(0, 0); exec @ARGV or die "$ARGV[0]: $!\n"' \
      setpriv --pdeathsig TERM "$@" >>"$tmp/jack.log" 2>&1 </dev/null &
    server=$!
    wait "$server"
    status=$?
    case $status in
      134 | 135 | 136 | 139) ;;  # SIGABRT, SIGBUS, SIGFPE, SIGSEGV
      *) return $status ;;
    esac
    # One the test ended is not started again, however it ended.
    [ -e "$MAROVEK_JACK_ENDED" ] && return $status
    echo "isolate: the test's JACK server crashed (status $status); starting it again" >&2
    echo "$status" >>"$MAROVEK_JACK_CRASHES"
    tail -3 "$tmp/jack.log" >&2
    sleep 0.2
  done
}

# Starts the server (the command given) under its keeper and waits until a JACK client of the
# test's environment reaches it; 0 when one did.
jack_start() {
  jack_server "$@" &
  jack_pid=$!
  for _ in $(seq 100); do
    JACK_NO_START_SERVER=1 timeout 3 jack_lsp >/dev/null 2>&1 && return 0
    kill -0 "$jack_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop "$jack_pid"
  jack_pid=""
  return 1
}

if [ $server = 1 ]; then
  name="marovek-iso-$$-$RANDOM"
  export JACK_DEFAULT_SERVER="$name"
  export JACK_NO_AUDIO_RESERVATION=1
  # The test makes this file before it ends the server (tests/TestJack.h).
  export MAROVEK_JACK_ENDED="$tmp/jack-ended"
  # A line for each crash of the test's servers, so that a test can count its server's goings.
  export MAROVEK_JACK_CRASHES="$tmp/jack-crashes"
  # What the servers said, for a test's failure message.
  export MAROVEK_JACK_LOG="$tmp/jack.log"
fi

if [ $jack = 1 ]; then
  export MAROVEK_JACK_SERVER=jackd
  # The same settings as the shared test server (scripts/services): dummy driver, 48 kHz,
  # 1024 frames, real-time threads where allowed. Synchronous mode (-S) makes each cycle wait
  # for every client, so on a loaded machine a late client neither loses nor repeats MIDI.
  ready=0
  for mode in --realtime --no-realtime; do
    if jack_start jackd "$mode" -S -n "$name" -d dummy -r 48000 -p 1024; then
      ready=1
      break
    fi
  done
  [ $ready = 1 ] || fail "private JACK server did not start: $(tail -3 "$tmp/jack.log")"
fi

if [ $pipewire = 1 ]; then
  export MAROVEK_JACK_SERVER=pipewire
  # The daemon of a desktop session, as its user's service starts it, without a session
  # manager: the same settings as the test's jackd, real-time threads where allowed. The
  # clients (PipeWire's JACK library) read their jack.conf from the same folder: the
  # system's own, not a user's.
  config="$tmp/pipewire-config"
  mkdir -p "$config" || fail "no folder for PipeWire's configuration"
  for f in jack.conf client.conf client-rt.conf; do
    [ -e "/usr/share/pipewire/$f" ] && ln -s "/usr/share/pipewire/$f" "$config/$f"
  done
  cat >"$config/pipewire.conf" <<'CONF'
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.quantum = 1024
    default.clock.min-quantum = 1024
    default.clock.max-quantum = 1024
}
context.spa-libs = {
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name = support.node.driver
            node.name = Dummy-Driver
            node.group = pipewire.dummy
            priority.driver = 20000
        }
    }
]
CONF
  mkdir -m 700 "$tmp/run" || fail "no runtime folder for PipeWire"
  export XDG_RUNTIME_DIR="$tmp/run" PIPEWIRE_RUNTIME_DIR="$tmp/run" PIPEWIRE_CONFIG_DIR="$config"
  unset PIPEWIRE_REMOTE PIPEWIRE_CORE PIPEWIRE_PROPS PIPEWIRE_QUANTUM PIPEWIRE_LATENCY \
    PIPEWIRE_RATE
  # As pw-jack runs a JACK program: ld.so expands ${LIB} to this system's library folder.
  export LD_LIBRARY_PATH='/usr/${LIB}/pipewire-0.3/jack'"${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  compgen -G '/usr/lib/*/pipewire-0.3/jack/libjack.so.0' >/dev/null ||
    fail "PipeWire's JACK library is not installed (pipewire-jack)"
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=${self%/*}/pipewire-lsan.supp"
  jack_start pipewire ||
    fail "private PipeWire daemon did not start: $(tail -3 "$tmp/jack.log")"
fi

if [ $x11 = 1 ]; then
  # Xvfb picks a free display number and writes it once it accepts connections. Many starting
  # at once on a loaded machine now and then lose the race for a number or fail to compile
  # their keymap and exit: such a start is tried again.
  num=""
  for _ in 1 2 3; do
    : >"$tmp/display"
    setpriv --pdeathsig TERM Xvfb -displayfd 9 -screen 0 1440x900x24 -nolisten tcp \
      9>"$tmp/display" >"$tmp/xvfb.log" 2>&1 </dev/null &
    x11_pid=$!
    for _ in $(seq 200); do
      [ -n "$(head -1 "$tmp/display" 2>/dev/null)" ] && break
      kill -0 "$x11_pid" 2>/dev/null || break
      sleep 0.05
    done
    num="$(head -1 "$tmp/display" 2>/dev/null)"
    [ -n "$num" ] && break
    stop "$x11_pid"
    x11_pid=""
  done
  [ -n "$num" ] || fail "private Xvfb display did not start: $(tail -3 "$tmp/xvfb.log")"
  export DISPLAY=":$num"
fi

"$@" &
child=$!
status=0
# A signal interrupts `wait`; wait again until the test has really ended.
while :; do
  wait "$child"
  status=$?
  kill -0 "$child" 2>/dev/null || break
done
exit $status
