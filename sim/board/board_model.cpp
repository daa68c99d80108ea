// The board as the driver sees it through its two port windows. Everything
// that moves with time (clock counter, digitizer samples, the counter when
// it counts) is computed lazily from the virtual clock at each access, so a
// quiet board costs nothing and a busy one costs per sample, never per ns.
#include <algorithm>
#include <utility>

#include "analog.h"
#include "vek/sim/board_model.h"

namespace vek::sim {

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;

// Register offsets of the register window.
enum Reg : uint16_t {
  kIn0 = 0x00,
  kRfOut = 0x01,
  kIo2 = 0x02,
  kFpgaRev = 0x03,
  kStatus = 0x04,
  kPotCtl = 0x05,
  kOut6 = 0x06,
  kVersion = 0x07,
  kLatchA = 0x08,  // 0x08..0x0B
  kLatchB = 0x0C,  // 0x0C..0x0F
  kReg10 = 0x10,
  kReg11 = 0x11,
  kDigData = 0x12,
  kDigRate = 0x13,
  kDigStatus = 0x14,
  kReg15 = 0x15,
  kLedData = 0x16,
  kCtl17 = 0x17,
  kCountLo = 0x18,  // 0x18..0x19
  kCountHi = 0x1A,  // 0x1A..0x1B
  kFuses = 0x1E,
  kCtl1F = 0x1F,
};

constexpr uint16_t kRegWindowSize = 32;
constexpr uint16_t kFpgaWindowSize = 8;
constexpr uint8_t kOpenBus = 0xFF;  // what nothing drives reads as

// 0x05
constexpr uint8_t kPotClock = 0x01;
constexpr uint8_t kPotUp = 0x02;
constexpr uint8_t kLatchStrobe = 0x0C;
// 0x17
constexpr uint8_t kFastClock = 0x04;
constexpr uint8_t kLedBank1 = 0x20;
constexpr uint8_t kDigLowByte = 0x80;
// 0x1F
constexpr uint8_t kCounterHold = 0x02;
constexpr uint8_t kNullSelect0 = 0x40;  // active low
constexpr uint8_t kNullSelect1 = 0x80;  // active low

// Chip selects come out of reset high, so no potentiometer is selected at
// power-on; everything else powers on at 0.
constexpr uint8_t kPowerOnPotCtl = 0xF0;
constexpr uint8_t kPowerOnCtl1F = kNullSelect0 | kNullSelect1;

constexpr uint8_t kVersionProbe = 0x90;
constexpr uint8_t kRevisionProbe = 0x91;
constexpr uint8_t kResetPulses[4] = {1, 0, 1, 0};
constexpr uint8_t kFifoReset = 0x01;

// FIFO status bits (0x14).
constexpr uint8_t kStEmpty = 0x01;
constexpr uint8_t kStHalf = 0x02;
constexpr uint8_t kStFull = 0x04;
constexpr uint8_t kStLost = 0x08;

// Potentiometer indices.
enum Pot { kGain0, kThreshold0, kGain1, kThreshold1, kNull0, kNull1, kPotCount };
constexpr int kPotMax = 99;

bool isNewerBoard(uint8_t versionByte) {
  return versionByte == version_byte::k2016 || versionByte == version_byte::k2015;
}

uint8_t byteOf(uint32_t v, unsigned i) { return static_cast<uint8_t>(v >> (8 * i)); }

// The digitizer: sample instants at a fixed rate from the moment sampling
// (or the present rate) started, a 4096-sample FIFO and its status.
struct Digitizer {
  std::array<uint16_t, kFifoCapacity> fifo{};
  uint32_t head = 0;   // oldest sample
  uint32_t count = 0;  // samples held
  bool lost = false;   // a sample found the FIFO full since the last reset
  uint8_t status = kStEmpty;  // latched at the last high-byte read

  uint32_t hz = 0;      // 0: not sampling
  uint64_t t0 = 0;      // sample k (k >= 1) is taken at t0 + floor(k * 1e9 / hz)
  uint64_t taken = 0;   // sample instants since t0 already evaluated (< hz)
  uint64_t index = 0;   // every sample taken since power-on, lost ones included
  // The next sample's instant, t0 + floor((taken + 1) * 1e9 / hz), and the
  // remainder of that division. Stepping both by the quotient and remainder
  // of 1e9 / hz gives every next instant exactly, without a division.
  // UINT64_MAX while not sampling, so that one compare tells a read that
  // there is nothing to take.
  uint64_t nextDue = UINT64_MAX;
  uint32_t nextRem = 0;
  uint64_t stepNs = 0;   // 1e9 / hz
  uint32_t stepRem = 0;  // 1e9 % hz

  Waveform wave;
  std::function<uint16_t(uint64_t)> source;
  uint64_t seed = 1;

  // Number of sample instants k >= 1 with t0 + floor(k * 1e9 / hz) <= now,
  // that is k * 1e9 < (now - t0 + 1) * hz, without 64-bit overflow.
  uint64_t instantsUpTo(uint64_t now) const {
    const uint64_t d = now - t0 + 1;
    const uint64_t q = d / kNsPerSecond;
    const uint64_t r = d % kNsPerSecond;
    if (r == 0) return q * hz - 1;
    return q * hz + (r * hz - 1) / kNsPerSecond;
  }

  // The waveform's value of sample n at instant t.
  uint16_t waveAt(uint64_t t, uint64_t n) const {
    if (wave.kind == Waveform::Kind::Const) return wave.value;
    return detail::analogSample(wave, t, n, seed);
  }

  void advance(uint64_t now) {
    if (now < nextDue) return;
    take(now);
  }

  // Takes the instants due by `now` while the FIFO has room, each with
  // value(instant, sample number). The next instant steps from the one
  // before by the quotient and remainder of the period; t0 moves on by a
  // whole second (hz samples) whenever taken reaches hz, which keeps k
  // small. The state is worked on in locals, so that the loop keeps it in
  // registers across the value's call (the analog source is a function of
  // the instant alone and does not look at the model).
  template <class Value>
  void fill(uint64_t now, Value value) {
    uint64_t due = nextDue, k = taken, n = index, base = t0;
    uint32_t rem = nextRem, held = count;
    while (held < kFifoCapacity) {
      fifo[(head + held) % kFifoCapacity] = value(due, n);
      ++held;
      ++n;
      due += stepNs;
      rem += stepRem;
      if (rem >= hz) {
        rem -= hz;
        ++due;
      }
      if (++k == hz) {
        k = 0;
        base += kNsPerSecond;
      }
      if (now < due) break;
    }
    nextDue = due;
    nextRem = rem;
    taken = k;
    index = n;
    t0 = base;
    count = held;
  }

  // The next instant from t0 and taken, by division (taken < hz here, so
  // (taken + 1) * 1e9 cannot overflow).
  void findNext() {
    const uint64_t k = taken + 1;
    nextDue = t0 + k * kNsPerSecond / hz;
    nextRem = static_cast<uint32_t>(k * kNsPerSecond % hz);
  }

  // Takes the samples due by `now`; out of line, one loop per kind of
  // input, so that the ramp's (the default input, and the top rate's
  // measure) calls nothing and saves few registers.
  void take(uint64_t now) {
    if (source) return takeFromSource(now);
    if (wave.kind == Waveform::Kind::Ramp) return takeRamp(now);
    takeWave(now);
  }
  [[gnu::noinline]] void takeFromSource(uint64_t now) {
    fill(now, [this](uint64_t t, uint64_t) { return source(t); });
    if (now >= nextDue) loseUpTo(now);
  }
  [[gnu::noinline]] void takeRamp(uint64_t now) {
    fill(now, [](uint64_t, uint64_t n) { return static_cast<uint16_t>(n); });
    if (now >= nextDue) loseUpTo(now);
  }
  [[gnu::noinline]] void takeWave(uint64_t now) {
    fill(now, [this](uint64_t t, uint64_t n) { return waveAt(t, n); });
    if (now >= nextDue) loseUpTo(now);
  }

  // The FIFO is full with instants still due: the rest of them up to `now`
  // are lost without needing their values.
  [[gnu::noinline]] void loseUpTo(uint64_t now) {
    const uint64_t due = instantsUpTo(now);
    lost = true;
    index += due - taken;
    taken = due;
    const uint64_t secs = taken / hz;
    taken -= secs * hz;
    t0 += secs * kNsPerSecond;
    findNext();
  }

  // A new rate register value, from `now`.
  void setRate(uint64_t now, uint8_t reg) {
    advance(now);
    const uint32_t f = (reg >= 5 && reg <= 254) ? boardSampleRateHz(reg) : 0;
    hz = f;
    t0 = now;
    taken = 0;
    if (hz == 0) {
      nextDue = UINT64_MAX;
      return;
    }
    stepNs = kNsPerSecond / hz;
    stepRem = static_cast<uint32_t>(kNsPerSecond % hz);
    findNext();
  }

  void reset() {
    head = 0;
    count = 0;
    lost = false;
  }

  uint16_t oldest() const { return count ? fifo[head] : 0xFFFF; }

  uint8_t readHighByte() {
    uint8_t st = 0;
    if (count <= 1) st |= kStEmpty;
    if (count >= kFifoCapacity / 2) st |= kStHalf;
    if (count == kFifoCapacity) st |= kStFull;
    if (lost) st |= kStLost;
    status = st;
    const uint16_t v = oldest();
    if (count) {
      head = (head + 1) % kFifoCapacity;
      --count;
    }
    return static_cast<uint8_t>(v >> 8);
  }
};

}  // namespace

struct BoardModel::Impl {
  struct RegisterWindow final : host::PortWindow {
    Impl& m;
    explicit RegisterWindow(Impl& impl) : m(impl) {}
    uint32_t in(uint16_t offset, unsigned width) override {
      // Nearly every read is a byte, on a machine that gives its clock:
      // that path makes no call but the FIFO's, so it saves no registers.
      // The harvest's three registers are tried before the others' table.
      if (width != 1 || m.clock == nullptr) [[unlikely]] return m.readWide(offset, width, true);
      if (offset == kDigData) return m.readData(*m.clock, true);
      if (offset == kCtl17) return m.written[kCtl17];
      if (offset == kDigStatus) return m.dig.status;
      return m.readReg(offset, *m.clock, true);
    }
    void out(uint16_t offset, uint8_t value) override { m.writeReg(offset, value); }
  };
  struct FpgaWindow final : host::PortWindow {
    Impl& m;
    explicit FpgaWindow(Impl& impl) : m(impl) {}
    uint32_t in(uint16_t, unsigned width) override {
      // Write-only: nothing drives the bus on a read.
      return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    }
    void out(uint16_t offset, uint8_t value) override {
      if (offset < kFpgaWindowSize) m.fpga[offset] = value;
    }
  };

  BoardConfig config;
  std::function<uint64_t()> clockFn;
  const uint64_t* clock = nullptr;  // read directly when the machine gives it
  uint64_t now() const { return clock != nullptr ? *clock : clockFn(); }
  RegisterWindow regWindow{*this};
  FpgaWindow fpgaWindow{*this};

  std::array<uint8_t, kRegWindowSize> written{};  // last byte written per offset
  std::array<uint8_t, kFpgaWindowSize> fpga{};

  // Inputs presented by the outside world.
  uint8_t in0 = 0, in2 = 0, status = 0, reg10 = 0, reg11 = 0, fuses = 0;

  unsigned revisionReads = 0;  // reads of 0x03 since its last write
  unsigned pulsesMatched = 0;  // leading part of the reset pulse sequence seen on 0x07

  // Board clock: clockBase at clockT0, then one tick per tick period.
  uint32_t clockBase = 0;
  uint64_t clockT0 = 0;
  uint32_t latch = 0;
  int32_t latchStep = 0;

  // The 32-bit counter behind 0x18/0x1A.
  uint32_t counterBase = 0;
  uint64_t counterT0 = 0;
  uint64_t counterRate = 0;
  uint32_t counterHeld = 0;

  std::array<int, kPotCount> pots{};
  std::array<uint8_t, 2> leds{};
  Digitizer dig;

  Impl(const BoardConfig& cfg, std::function<uint64_t()> fn, const uint64_t* clockNs)
      : config(cfg), clockFn(std::move(fn)), clock(clockNs) {
    written[kPotCtl] = kPowerOnPotCtl;
    written[kCtl1F] = kPowerOnCtl1F;
    dig.seed = config.seed;
    const uint64_t t = now();
    clockT0 = t;
    counterT0 = t;
  }

  void powerLoss() {
    const uint64_t t = now();
    written.fill(0);
    written[kPotCtl] = kPowerOnPotCtl;
    written[kCtl1F] = kPowerOnCtl1F;
    fpga.fill(0);
    revisionReads = 0;
    pulsesMatched = 0;
    clockBase = 0;
    clockT0 = t;
    latch = 0;
    pots.fill(0);
    leds.fill(0);
    dig.reset();
    dig.status = kStEmpty;
    dig.hz = 0;
    dig.t0 = t;
    dig.taken = 0;
    dig.nextDue = UINT64_MAX;
  }

  // --- clock ---------------------------------------------------------------
  uint64_t tickNs() const { return (written[kCtl17] & kFastClock) ? kClockTickNsFast : kClockTickNsSlow; }

  uint32_t clockAt(uint64_t t) const {
    if (t <= clockT0) return clockBase;
    return clockBase + static_cast<uint32_t>((t - clockT0) / tickNs());
  }

  void setClockAt(uint64_t t, uint32_t value) {
    clockBase = value;
    clockT0 = t;
  }

  // --- counter -------------------------------------------------------------
  uint32_t counterAt(uint64_t t) const {
    if (counterRate == 0 || t <= counterT0) return counterBase;
    const uint64_t d = t - counterT0;
    const uint64_t counts = (d / kNsPerSecond) * counterRate + (d % kNsPerSecond) * counterRate / kNsPerSecond;
    return counterBase + static_cast<uint32_t>(counts);
  }

  uint32_t counterView(uint64_t t) const {
    return (written[kCtl1F] & kCounterHold) ? counterHeld : counterAt(t);
  }

  // --- potentiometers ------------------------------------------------------
  void stepPot(int pot, int dir) { pots[pot] = std::clamp(pots[pot] + dir, 0, kPotMax); }

  // A falling edge of the step clock moves every device whose chip select
  // was low before this write, in the direction the line held before it.
  void potControlWrite(uint8_t before, uint8_t after) {
    if (!((before & kPotClock) && !(after & kPotClock))) return;
    const int dir = (before & kPotUp) ? +1 : -1;
    for (int i = 0; i < 4; ++i)
      if (!(before & (0x10 << i))) stepPot(kGain0 + i, dir);
    const uint8_t nullSel = written[kCtl1F];
    if (!(nullSel & kNullSelect0)) stepPot(kNull0, dir);
    if (!(nullSel & kNullSelect1)) stepPot(kNull1, dir);
  }

  // --- register reads ------------------------------------------------------
  // `live` is false for the snapshot: no FIFO byte leaves, no read counts.
  uint8_t readReg(uint16_t offset, uint64_t t, bool live) {
    switch (offset) {
      case kIn0: return in0;
      case kIo2: return static_cast<uint8_t>((written[kIo2] & 0xF0) | (in2 & 0x0F));
      case kFpgaRev: {
        // The first read after 0x91 reads the byte back; after that a
        // newer board answers its FPGA revision. Older and unknown boards
        // only ever echo.
        const bool revision = written[kFpgaRev] == kRevisionProbe && revisionReads > 0 &&
                              isNewerBoard(config.versionByte);
        if (live) ++revisionReads;
        return revision ? config.fpgaRevision : written[kFpgaRev];
      }
      case kStatus: return status;
      case kPotCtl: return written[kPotCtl];
      case kVersion: return written[kVersion] == kVersionProbe ? config.versionByte : 0x00;
      case kLatchA: case kLatchA + 1: case kLatchA + 2: case kLatchA + 3:
        return byteOf(latch, offset - kLatchA);
      case kLatchB: case kLatchB + 1: case kLatchB + 2: case kLatchB + 3:
        return byteOf(latch, offset - kLatchB);
      case kReg10: return reg10;
      case kReg11: return reg11;
      case kDigData: return readData(t, live);
      case kDigStatus: return dig.status;
      case kLedData: return leds[(written[kCtl17] & kLedBank1) ? 1 : 0];
      case kCtl17: return written[kCtl17];
      case kCountLo: case kCountLo + 1:
        return byteOf(counterView(t), offset - kCountLo);
      case kCountHi: case kCountHi + 1:
        return byteOf(counterView(t), 2 + offset - kCountHi);
      case kFuses: return fuses;
      case kCtl1F: return written[kCtl1F];
      default:
        // Write-only registers (0x01, 0x06, 0x13, 0x15), unused offsets
        // (0x1C, 0x1D) and anything past the window.
        return kOpenBus;
    }
  }

  // Inline and without a call while no sample is due (nearly every read at
  // the top rate), so the register read saves no registers for it.
  uint8_t readData(uint64_t t, bool live) {
    if (t >= dig.nextDue) [[unlikely]] return readDataAfterTake(t, live);
    if (written[kCtl17] & kDigLowByte) return static_cast<uint8_t>(dig.oldest());
    if (!live) return static_cast<uint8_t>(dig.oldest() >> 8);
    return dig.readHighByte();
  }

  [[gnu::noinline]] uint8_t readDataAfterTake(uint64_t t, bool live) {
    dig.take(t);
    return readData(t, live);
  }

  // The board sits on an 8-bit bus: a wider read is consecutive byte
  // cycles, low byte first, all at the same instant.
  [[gnu::noinline]] uint32_t readWide(uint16_t offset, unsigned width, bool live) {
    const uint64_t t = now();
    const unsigned n = std::min(width, 4u);
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint32_t{readReg(static_cast<uint16_t>(offset + i), t, live)} << (8 * i);
    return v;
  }

  // --- register writes -----------------------------------------------------
  // Registers whose write does more than latch the byte.
  static constexpr uint32_t kActionWrites = (1u << kFpgaRev) | (1u << kPotCtl) | (1u << kVersion) |
                                            (1u << kDigData) | (1u << kDigRate) | (1u << kLedData) |
                                            (1u << kCtl17) | (1u << kCtl1F);

  void writeReg(uint16_t offset, uint8_t value) {
    if (offset >= kRegWindowSize) return;
    const uint8_t before = written[offset];
    // Most writes only latch the byte (the harvest's byte select on 0x17
    // among them): those stay a store, the rest go out of line.
    const bool action = offset == kCtl17 ? ((before ^ value) & kFastClock) != 0 : ((kActionWrites >> offset) & 1u) != 0;
    if (action) return writeAction(offset, before, value);
    written[offset] = value;
  }

  [[gnu::noinline]] void writeAction(uint16_t offset, uint8_t before, uint8_t value) {
    const uint64_t t = now();
    switch (offset) {
      case kFpgaRev:
        revisionReads = 0;
        break;
      case kPotCtl:
        potControlWrite(before, value);
        if ((before & kLatchStrobe) == kLatchStrobe && !(value & kLatchStrobe)) {
          latch = clockAt(t);
          // The clock moves on by the latch step after each strobe; its
          // tick phase stays, so frequent strobes do not slow it down.
          clockBase += static_cast<uint32_t>(latchStep);
        }
        break;
      case kVersion:
        if (value == kResetPulses[pulsesMatched]) {
          if (++pulsesMatched == 4) {
            setClockAt(t, 0);
            pulsesMatched = 0;
          }
        } else {
          pulsesMatched = (value == kResetPulses[0]) ? 1 : 0;
        }
        break;
      case kDigData:
        if (value == kFifoReset) {
          dig.advance(t);
          dig.reset();
        }
        break;
      case kDigRate:
        if (value != before) dig.setRate(t, value);
        break;
      case kLedData:
        leds[(written[kCtl17] & kLedBank1) ? 1 : 0] = value;
        break;
      case kCtl17:
        if ((before ^ value) & kFastClock) setClockAt(t, clockAt(t));
        break;
      case kCtl1F:
        if (!(before & kCounterHold) && (value & kCounterHold)) counterHeld = counterAt(t);
        break;
      default:
        break;
    }
    written[offset] = value;
  }

  BoardSnapshot snapshot() {
    const uint64_t t = now();
    dig.advance(t);
    BoardSnapshot s;
    s.gain = {pots[kGain0], pots[kGain1]};
    s.threshold = {pots[kThreshold0], pots[kThreshold1]};
    s.null = {pots[kNull0], pots[kNull1]};
    s.leds = leds;
    for (uint16_t i = 0; i < kRegWindowSize; ++i) {
      switch (i) {
        case kIn0: case kIo2: case kStatus: case kLatchA: case kLatchA + 1: case kLatchA + 2:
        case kLatchA + 3: case kLatchB: case kLatchB + 1: case kLatchB + 2: case kLatchB + 3:
        case kReg10: case kReg11: case kDigStatus: case kLedData: case kCountLo: case kCountLo + 1:
        case kCountHi: case kCountHi + 1: case kFuses:
          s.regs[i] = readReg(i, t, false);
          break;
        default:
          s.regs[i] = written[i];
          break;
      }
    }
    s.clock = clockAt(t);
    s.fifo = dig.count;
    return s;
  }
};

BoardModel::BoardModel(const BoardConfig& config, std::function<uint64_t()> now)
    : impl_(std::make_unique<Impl>(config, std::move(now), nullptr)) {}
BoardModel::BoardModel(const BoardConfig& config, const uint64_t* clockNs)
    : impl_(std::make_unique<Impl>(config, nullptr, clockNs)) {}

BoardModel::~BoardModel() = default;

host::PortWindow& BoardModel::registerWindow() { return impl_->regWindow; }
host::PortWindow& BoardModel::fpgaWindow() { return impl_->fpgaWindow; }

void BoardModel::setPort0(uint8_t value) { impl_->in0 = value; }
void BoardModel::setPort2Inputs(uint8_t bits) { impl_->in2 = bits & 0x0F; }
void BoardModel::setStatus(uint8_t value) { impl_->status = value; }
void BoardModel::setReg10(uint8_t value) { impl_->reg10 = value; }
void BoardModel::setReg11(uint8_t value) { impl_->reg11 = value; }
void BoardModel::setFuses(uint8_t value) { impl_->fuses = value; }

void BoardModel::setCounter(uint32_t value) {
  impl_->counterBase = value;
  impl_->counterT0 = impl_->now();
}

void BoardModel::setCounterRate(uint64_t countsPerSecond) {
  const uint64_t t = impl_->now();
  impl_->counterBase = impl_->counterAt(t);
  impl_->counterT0 = t;
  impl_->counterRate = countsPerSecond;
}

void BoardModel::setClock(uint32_t value) { impl_->setClockAt(impl_->now(), value); }
void BoardModel::setFpgaRevision(uint8_t value) { impl_->config.fpgaRevision = value; }

void BoardModel::setAnalog(const Waveform& waveform) {
  // Samples already due were taken from the old input.
  impl_->dig.advance(impl_->now());
  impl_->dig.wave = waveform;
  impl_->dig.source = nullptr;
}

void BoardModel::setAnalogSource(std::function<uint16_t(uint64_t tNs)> source) {
  impl_->dig.advance(impl_->now());
  impl_->dig.source = std::move(source);
}

void BoardModel::setLatchStep(int32_t ticks) { impl_->latchStep = ticks; }

void BoardModel::powerLoss() { impl_->powerLoss(); }
BoardSnapshot BoardModel::snapshot() const { return impl_->snapshot(); }

std::array<uint8_t, 8> BoardModel::fpgaBytes() const { return impl_->fpga; }

}  // namespace vek::sim
