// The simulated machine: the host platform with the board model on its port
// bus and the driver loaded, as a PC with one VEK board in it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vek/host/platform.h"
#include "vek/sim/board_model.h"

namespace vek::sim {

struct MachineOptions {
  uint8_t boardVersionByte = version_byte::k2015;
  // The machine seed: the board model's noise, a scheduled scenario's
  // signal noise unless its file sets `seed`, and, with
  // deriveInterleaveSeed, the interleaving seed.
  uint64_t seed = 1;
  // True: on more than one processor the interleaving seed
  // (platform.interleaveSeed) is derived from `seed`
  // (derivedInterleaveSeed), as the front doors ask when none is given;
  // false: platform.interleaveSeed is used as given.
  bool deriveInterleaveSeed = false;
  // The host platform the board sits in, passed to it as given (but for
  // the interleaving seed above): dataDirectory is where the
  // driver's files go, busNs8 the time of one 8-bit port access (at least
  // 1), liveTrace the debug output live on stderr, and the processors, the
  // interleaving, the latencies, pace and the log limits as documented
  // there. The machine adds only what it owns: the board on the port bus
  // and the driver. Time runs as Windows keeps it unless asked otherwise:
  // a 15.625 ms clock tick and a 31.25 ms quantum (clockTickNs 0 and
  // quantumNs 0 for ideal time).
  host::PlatformOptions platform = host::withWindowsTime();
  // The board sits on a bus that is powered down while the device is in D3
  // (sleep, and after a stop): it loses its registers there, as a card on a
  // PC's expansion bus does. False keeps them, as a board with power of its
  // own would.
  bool boardLosesPowerInD3 = true;
};

// How Plug and Play describes the board's resources. Raw starts are fixed
// by the board (0x310 for the register window, 0x1F8 for the FPGA window);
// the translated bases are where the bus bridge puts them.
struct ResourceSettings {
  static constexpr uint16_t kRegRaw = 0x310;
  static constexpr uint16_t kRegLength = 32;
  static constexpr uint16_t kFpgaRaw = 0x1F8;
  static constexpr uint16_t kFpgaLength = 8;
  static constexpr uint16_t kExtraLength = 8;

  enum class Omit { None, Reg, Fpga };
  uint16_t regBase = kRegRaw;
  uint16_t fpgaBase = kFpgaRaw;
  bool fpgaFirst = false;
  Omit omit = Omit::None;
  std::optional<uint16_t> extraRaw;  // another port range, translated = raw

  host::ResourceLists lists() const;
};

// The interleaving seed a machine seed gives: never 0 (the fixed order).
uint64_t derivedInterleaveSeed(uint64_t machineSeed);

enum class InterruptLine : unsigned { A = 0, B = 1, Poll = 2 };

class Machine {
 public:
  static constexpr uint64_t kPollPeriodNs = 1'000'000;

  explicit Machine(const MachineOptions& options);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  host::Platform& platform() { return *platform_; }
  BoardModel& board() { return *board_; }
  // As given, with the interleaving seed the machine runs with.
  const MachineOptions& options() const { return options_; }

  // While the device is not started. The windows go on the bus at the
  // first start and stay there, so later settings must keep both bases.
  // Throws std::logic_error otherwise.
  void setResources(const ResourceSettings& settings);
  const ResourceSettings& resources() const { return resources_; }

  // PnP and power. The poll line runs while the device is in D0 with its
  // interrupts connected.
  host::NtStatus start();
  host::NtStatus sleep();
  host::NtStatus resume();
  host::NtStatus stop();
  // The PnP stop of a resource rebalance: hardware released, the device
  // kept; start() brings it up again with the resources set by then.
  host::NtStatus rebalance();

  enum class State { Off, Running, Sleeping };
  State state() const { return state_; }

  // Raises `line` `count` times, each serviced by its ISR before the next.
  // With `burst`, deferred routines wait until all service routines ran.
  void raise(InterruptLine line, unsigned count, bool burst);

  // The board raising `line` on its own at virtual time `t_ns`, as a wheel
  // passing its sensor does; it happens while time runs (advance).
  void raiseAt(InterruptLine line, uint64_t t_ns);

 private:
  void mapWindows();

  MachineOptions options_;
  ResourceSettings resources_;
  std::unique_ptr<host::Platform> platform_;
  std::unique_ptr<BoardModel> board_;
  bool windowsMapped_ = false;
  State state_ = State::Off;
};

}  // namespace vek::sim
