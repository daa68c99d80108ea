// Draws the simulator's cost per virtual second against the sample rate as
// a PNG, from vek_digitizer_bench's JSON output (the runs with `rate_hz` and
// `wall_ms_per_virtual_s` counters), with the least-squares line through
// the points, so that a departure from linear growth shows.
//
//   vek_digitizer_bench --benchmark_format=json | plot_rate_cost out.png
#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

struct Point {
  double hz, ms;
};

void text(cairo_t* cr, double x, double y, const std::string& s, double alignX) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  cairo_move_to(cr, x - alignX * e.width, y);
  cairo_show_text(cr, s.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vek_digitizer_bench --benchmark_format=json | plot_rate_cost out.png\n";
    return 2;
  }
  nlohmann::json in = nlohmann::json::parse(std::cin, nullptr, false);
  std::vector<Point> pts;
  if (in.is_object() && in.contains("benchmarks")) {
    for (const auto& b : in["benchmarks"]) {
      if (b.contains("rate_hz") && b.contains("wall_ms_per_virtual_s"))
        pts.push_back({b["rate_hz"].get<double>(), b["wall_ms_per_virtual_s"].get<double>()});
    }
  }
  if (pts.size() < 2) {
    std::cerr << "plot_rate_cost: fewer than two runs with rate_hz and wall_ms_per_virtual_s\n";
    return 1;
  }
  std::sort(pts.begin(), pts.end(), [](const Point& a, const Point& b) { return a.hz < b.hz; });
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const Point& p : pts) {
    sx += p.hz, sy += p.ms, sxx += p.hz * p.hz, sxy += p.hz * p.ms;
  }
  const double n = double(pts.size());
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double icept = (sy - slope * sx) / n;

  const int W = 800, H = 500;
  const double L = 80, R = 30, T = 50, B = 60;
  const double maxHz = 75000;
  double maxMs = 0;
  for (const Point& p : pts) maxMs = std::max(maxMs, p.ms);
  maxMs = std::max(1.0, double(int(maxMs * 1.15) + 1));
  auto X = [&](double hz) { return L + (W - L - R) * hz / maxHz; };
  auto Y = [&](double ms) { return H - B - (H - T - B) * ms / maxMs; };

  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 13);
  cairo_set_line_width(cr, 1);
  cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
  for (int hz = 0; hz <= 70000; hz += 10000) {
    cairo_move_to(cr, X(hz), T);
    cairo_line_to(cr, X(hz), H - B);
  }
  const double step = maxMs > 8 ? 2 : 1;
  for (double ms = 0; ms <= maxMs; ms += step) {
    cairo_move_to(cr, L, Y(ms));
    cairo_line_to(cr, W - R, Y(ms));
  }
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  for (int hz = 0; hz <= 70000; hz += 10000) text(cr, X(hz), H - B + 18, std::to_string(hz / 1000) + "k", 0.5);
  for (double ms = 0; ms <= maxMs; ms += step) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%g", ms);
    text(cr, L - 8, Y(ms) + 4, buf, 1.0);
  }
  text(cr, (L + W - R) / 2, H - 18, "sample rate (Hz)", 0.5);
  text(cr, L, T - 28, "host ms per virtual second while sampling", 0.0);
  char fit[128];
  std::snprintf(fit, sizeof fit, "least squares: %.3f ms + %.4f ms per 1,000 Hz", icept, slope * 1000);
  text(cr, L, T - 10, fit, 0.0);
  cairo_set_source_rgb(cr, 0.8, 0.2, 0.2);
  cairo_set_line_width(cr, 1.5);
  cairo_move_to(cr, X(0), Y(icept));
  cairo_line_to(cr, X(maxHz), Y(icept + slope * maxHz));
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 0.1, 0.3, 0.8);
  for (const Point& p : pts) {
    cairo_arc(cr, X(p.hz), Y(p.ms), 4, 0, 6.2832);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  const bool ok = cairo_surface_write_to_png(s, argv[1]) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  if (!ok) std::cerr << "plot_rate_cost: cannot write " << argv[1] << "\n";
  return ok ? 0 : 1;
}
