#include "plot.h"

#ifdef VEK_MONITOR_PLOT
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#endif

namespace vek::monitor {

#ifdef VEK_MONITOR_PLOT
bool plotAvailable() { return true; }

std::string plotPng(const std::string& path, const Samples& s, const Recording& rec, const std::string& title,
                    int width, int height) {
  if (s.values.empty()) return "the sample file holds no samples";
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), cairo_destroy);
  cairo_t* c = cr.get();
  const double left = 70, right = 20, top = 40, bottom = 50;
  const double w = width - left - right, h = height - top - bottom;
  double t0 = s.ms.front(), t1 = s.ms.back();
  for (double t : s.ms) {
    t0 = std::min(t0, t);
    t1 = std::max(t1, t);
  }
  if (t1 - t0 < 1) t1 = t0 + 1;
  auto x = [&](double ms) { return left + (ms - t0) / (t1 - t0) * w; };
  auto y = [&](double v) { return top + h - v / 65535.0 * h; };

  cairo_set_source_rgb(c, 1, 1, 1);
  cairo_paint(c);
  cairo_select_font_face(c, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(c, 11);

  // Axes, with ticks every 10,000 counts and at round milliseconds.
  cairo_set_source_rgb(c, 0, 0, 0);
  cairo_set_line_width(c, 1);
  cairo_rectangle(c, left, top, w, h);
  cairo_stroke(c);
  char label[64];
  for (int v = 0; v <= 60000; v += 10000) {
    cairo_move_to(c, left - 5, y(v));
    cairo_line_to(c, left, y(v));
    cairo_stroke(c);
    std::snprintf(label, sizeof label, "%d", v);
    cairo_move_to(c, 5, y(v) + 4);
    cairo_show_text(c, label);
  }
  const double span = t1 - t0;
  double step = std::pow(10.0, std::floor(std::log10(span / 5)));
  if (span / step > 10) step *= 2;
  if (span / step > 10) step *= 2.5;
  for (double t = std::ceil(t0 / step) * step; t <= t1; t += step) {
    cairo_move_to(c, x(t), top + h);
    cairo_line_to(c, x(t), top + h + 5);
    cairo_stroke(c);
    std::snprintf(label, sizeof label, "%g", t);
    cairo_move_to(c, x(t) - 10, top + h + 18);
    cairo_show_text(c, label);
  }
  cairo_move_to(c, left + w / 2 - 40, height - 10);
  cairo_show_text(c, "board time (ms)");
  cairo_set_font_size(c, 13);
  cairo_move_to(c, left, 22);
  cairo_show_text(c, title.c_str());

  // The signal: one min/max bar per pixel column, so any length costs the same.
  std::vector<double> lo(size_t(w) + 1, 1e9), hi(size_t(w) + 1, -1e9);
  for (size_t i = 0; i < s.values.size(); ++i) {
    size_t col = size_t(std::clamp((s.ms[i] - t0) / (t1 - t0) * w, 0.0, w));
    lo[col] = std::min(lo[col], double(s.values[i]));
    hi[col] = std::max(hi[col], double(s.values[i]));
  }
  cairo_set_source_rgb(c, 0.1, 0.1, 0.1);
  for (size_t col = 0; col < lo.size(); ++col) {
    if (hi[col] < lo[col]) continue;
    cairo_move_to(c, left + col + 0.5, y(lo[col]) + 0.5);
    cairo_line_to(c, left + col + 0.5, y(hi[col]) - 0.5);
  }
  cairo_stroke(c);

  // Wheels: A red, B blue, from the top edge.
  cairo_set_font_size(c, 10);
  for (const Wheel& wh : rec.wheels) {
    const double ms = double(wh.ticks) / rec.ticksPerMs;
    if (ms < t0 || ms > t1) continue;
    if (wh.line) cairo_set_source_rgba(c, 0.1, 0.2, 0.9, 0.7);
    else cairo_set_source_rgba(c, 0.9, 0.1, 0.1, 0.7);
    cairo_move_to(c, x(ms), top);
    cairo_line_to(c, x(ms), top + h);
    cairo_stroke(c);
    cairo_move_to(c, x(ms) + 2, top + (wh.line ? 22 : 10));
    cairo_show_text(c, wh.line ? "B" : "A");
  }
  // Presence and the C event: green dashes.
  const double dash[] = {4, 3};
  cairo_set_dash(c, dash, 2, 0);
  cairo_set_source_rgb(c, 0.1, 0.6, 0.1);
  for (const Mark& m : rec.marks) {
    if ((m.kind != "presence" && m.kind != "cEvent") || m.ms < t0 || m.ms > t1) continue;
    cairo_move_to(c, x(m.ms), top);
    cairo_line_to(c, x(m.ms), top + h);
    cairo_stroke(c);
    cairo_move_to(c, x(m.ms) + 2, top + h - 6);
    cairo_show_text(c, m.kind == "cEvent" ? "C event" : m.active ? "presence on" : "presence off");
  }
  cairo_surface_flush(surface.get());
  if (cairo_surface_write_to_png(surface.get(), path.c_str()) != CAIRO_STATUS_SUCCESS)
    return "cannot write " + path;
  return {};
}
#else
bool plotAvailable() { return false; }
std::string plotPng(const std::string&, const Samples&, const Recording&, const std::string&, int, int) {
  return "this build has no plot";
}
#endif

}  // namespace vek::monitor
