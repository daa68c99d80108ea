#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analog.h"
#include "vek/sim/board_model.h"

namespace vek::sim {

namespace {

[[noreturn]] void bad(const std::string& text, const char* why) {
  throw std::invalid_argument("analog waveform '" + text + "': " + why +
                              " (expected ramp, const:V, sine:AMPLITUDE:HZ or noise:AMPLITUDE)");
}

std::vector<std::string_view> splitColons(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos
                                                                      : colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

// A finite, non-negative number: decimal, or 0x hex.
double parseNonNegative(const std::string& whole, std::string_view field, const char* what) {
  std::string s(field);
  if (s.empty() || s.front() == ' ' || s.front() == '\t' || s.front() == '+' || s.front() == '-')
    bad(whole, what);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v) || v < 0)
    bad(whole, what);
  return v;
}

uint16_t parseSampleValue(const std::string& whole, std::string_view field) {
  std::string s(field);
  if (s.empty() || s.front() == ' ' || s.front() == '+' || s.front() == '-')
    bad(whole, "the constant must be 0..65535");
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (end != s.c_str() + s.size() || errno == ERANGE || v > 0xFFFF)
    bad(whole, "the constant must be 0..65535");
  return static_cast<uint16_t>(v);
}

uint64_t splitMix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint16_t clampToSample(double v) {
  v = std::round(v);
  if (v <= 0) return 0;
  if (v >= 65535) return 65535;
  return static_cast<uint16_t>(v);
}

}  // namespace

Waveform Waveform::parse(const std::string& text) {
  std::vector<std::string_view> parts = splitColons(text);
  Waveform w;
  const std::string_view kind = parts[0];
  if (kind == "ramp" && parts.size() == 1) {
    w.kind = Kind::Ramp;
  } else if (kind == "const" && parts.size() == 2) {
    w.kind = Kind::Const;
    w.value = parseSampleValue(text, parts[1]);
  } else if (kind == "sine" && parts.size() == 3) {
    w.kind = Kind::Sine;
    w.amplitude = parseNonNegative(text, parts[1], "the amplitude must be a number >= 0");
    w.hz = parseNonNegative(text, parts[2], "the frequency must be a number >= 0");
  } else if (kind == "noise" && parts.size() == 2) {
    w.kind = Kind::Noise;
    w.amplitude = parseNonNegative(text, parts[1], "the amplitude must be a number >= 0");
  } else {
    bad(text, "unknown form");
  }
  return w;
}

namespace detail {

uint16_t analogSample(const Waveform& wave, uint64_t tNs, uint64_t index, uint64_t seed) {
  switch (wave.kind) {
    case Waveform::Kind::Ramp:
      return static_cast<uint16_t>(index);
    case Waveform::Kind::Const:
      return wave.value;
    case Waveform::Kind::Sine: {
      // Phase from whole seconds and the remainder separately, so that the
      // sine keeps its precision hours into a run.
      const double whole = static_cast<double>(tNs / 1000000000ull);
      const double frac = static_cast<double>(tNs % 1000000000ull) / 1e9;
      const double cycles = std::fmod(std::fmod(wave.hz * whole, 1.0) + wave.hz * frac, 1.0);
      return clampToSample(kMidScale + wave.amplitude * std::sin(2.0 * std::numbers::pi * cycles));
    }
    case Waveform::Kind::Noise: {
      // A counter-based generator: sample n's value depends only on the seed
      // and n, so it does not matter when or in which steps the model is
      // evaluated, nor whether samples in between were lost.
      const uint64_t r = splitMix64(seed ^ splitMix64(index));
      const double u = static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0);  // [0, 1)
      return clampToSample(kMidScale + wave.amplitude * (2.0 * u - 1.0));
    }
  }
  return 0;
}

}  // namespace detail

}  // namespace vek::sim
