// The geometry of the monitor's error chart, kept apart from the drawing
// calls so that it is plain arithmetic that runs and is tested on any build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mse_history.h"

namespace tarvelo {

// A window's client area in device pixels.
struct ClientRect {
  std::int32_t left, top, right, bottom;
};

struct ChartPoint {
  std::int32_t x, y;
};

struct ChartLine {
  ChartPoint from, to;
};

// Text drawn with its top-left corner at (x, y).
struct ChartText {
  std::int32_t x, y;
  std::wstring text;
};

// Everything one paint draws, in drawing order after the background fill.
struct ChartDrawing {
  // True when nothing but the background is drawn: the history is empty, or
  // the plot would be narrower or lower than 4 pixels. The members below the
  // range are then left empty (the range too for an empty history).
  bool background_only = true;
  double lo = 0, hi = 0, span = 0;  // vertical range, span = hi - lo
  ClientRect plot{};                // the frame rectangle L, T, R, B
  std::vector<ChartLine> grid;      // three dotted lines, top to bottom
  std::vector<ChartText> labels;    // five value labels, bottom value first
  std::vector<ChartPoint> curve;    // one point per value, oldest first;
                                    // drawn as a polyline only from 2 points
  ChartText latest;                 // "MSE: <newest value>" below the plot
};

// Rounds half away from zero; NaN, infinities and results outside the int32
// range give 0, which puts such a point on the plot's bottom edge.
std::int32_t round_to_int(double r);

ChartDrawing layout_chart(const HistorySnapshot &snapshot, const ClientRect &client);

}  // namespace tarvelo
