// The train's travel over time from its speed profile: pieces of constant
// acceleration, solved exactly. A speed change through zero is cut at the
// standstill, so that every piece moves one way only and a level is
// crossed at most once per piece.
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "vek/sim/scenario.h"

namespace vek::sim::scenario {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kStill = 1e-9;  // m/s: a speed this small is a standstill

std::string kmh(double v) {
  std::ostringstream s;
  s << v * 3.6 << " km/h";
  return s.str();
}

}  // namespace

Motion::Motion(const Train& train) {
  double t = 0, s = 0, v = train.speed;
  auto add = [&](double a, double duration) {
    if (duration <= 0) return;
    pieces_.push_back({t, s, v, a, t + duration});
    s += v * duration + 0.5 * a * duration * duration;
    v += a * duration;
    t += duration;
  };
  for (size_t i = 0; i < train.profile.size(); ++i) {
    const Phase& p = train.profile[i];
    std::string where = "train.profile[" + std::to_string(i) + "]";
    switch (p.kind) {
      case Phase::Kind::Hold:
        add(0, p.seconds);
        break;
      case Phase::Kind::HoldDistance:
        if (p.metres == 0) break;
        if (std::fabs(v) < kStill) throw ScenarioError(where + ": hold_m: the train stands, it covers no distance");
        add(0, p.metres / std::fabs(v));
        break;
      case Phase::Kind::Wait:
        if (std::fabs(v) >= kStill)
          throw ScenarioError(where + ": wait: the train still runs at " + kmh(v) + "; brake to 0 first");
        v = 0;
        add(0, p.seconds);
        break;
      case Phase::Kind::Change: {
        double target = p.toSpeed;
        if (v > kStill && target < 0) {
          add(-p.rate, v / p.rate);  // brake to the standstill, then back
          v = 0;
        } else if (v < -kStill && target > 0) {
          add(p.rate, -v / p.rate);
          v = 0;
        }
        double a = target > v ? p.rate : -p.rate;
        add(a, std::fabs(target - v) / p.rate);
        v = target;  // no rounding drift across phases
        break;
      }
    }
  }
  profileEnd_ = t;
  if (std::fabs(v) < kStill) v = 0;
  pieces_.push_back({t, s, v, 0, kInf});
}

const Motion::Piece& Motion::pieceAt(double t) const {
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), t,
                             [](double x, const Piece& p) { return x < p.t0; });
  if (it == pieces_.begin()) return pieces_.front();
  return *(it - 1);
}

double Motion::travel(double t) const {
  if (t <= 0) return 0;
  const Piece& p = pieceAt(t);
  double tau = t - p.t0;
  return p.s0 + p.v0 * tau + 0.5 * p.a * tau * tau;
}

double Motion::speed(double t) const {
  if (t < 0) return 0;
  const Piece& p = pieceAt(t);
  return p.v0 + p.a * (t - p.t0);
}

std::vector<Motion::Crossing> Motion::crossings(double level) const {
  std::vector<Crossing> out;
  for (const Piece& p : pieces_) {
    double T = p.t1 - p.t0;
    double sEnd;
    if (std::isinf(T)) sEnd = p.v0 > 0 ? kInf : (p.v0 < 0 ? -kInf : p.s0);
    else sEnd = p.s0 + p.v0 * T + 0.5 * p.a * T * T;
    bool forward = sEnd > p.s0;
    bool backward = sEnd < p.s0;
    if (forward && !(level > p.s0 && level <= sEnd)) continue;
    if (backward && !(level < p.s0 && level >= sEnd)) continue;
    if (!forward && !backward) continue;
    double tau, vc;
    if (p.a == 0) {
      tau = (level - p.s0) / p.v0;
      vc = p.v0;
    } else {
      // The speed at the crossing has the magnitude sqrt(v0² + 2a(level - s0))
      // and the sign of the motion; the time follows from it.
      double disc = std::max(0.0, p.v0 * p.v0 + 2 * p.a * (level - p.s0));
      vc = (forward ? 1.0 : -1.0) * std::sqrt(disc);
      tau = (vc - p.v0) / p.a;
    }
    if (!std::isinf(T)) tau = std::clamp(tau, 0.0, T);
    else tau = std::max(tau, 0.0);
    out.push_back({p.t0 + tau, vc});
  }
  return out;
}

}  // namespace vek::sim::scenario
