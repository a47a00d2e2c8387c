#include "chart_layout.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

// The labels must read the same on every build ("1e-05", not msvcrt's own
// "1e-005"), so the mingw build has to use mingw-w64's C99 printf family.
#if defined(__MINGW32__) && !defined(_UCRT) && !__USE_MINGW_ANSI_STDIO
#error "mingw-w64's C99 printf (__USE_MINGW_ANSI_STDIO) is required for the chart texts"
#endif

namespace tarvelo {
namespace {

// Room between the client edges and the plot frame: labels on the left,
// the latest-value text below.
constexpr std::int64_t kPlotLeftMargin = 48;
constexpr std::int64_t kPlotTopMargin = 8;
constexpr std::int64_t kPlotRightMargin = 8;
constexpr std::int64_t kPlotBottomMargin = 28;
constexpr std::int64_t kMinPlotSize = 4;

constexpr int kGridLines = 3;
constexpr int kLabelCount = 5;
constexpr std::int64_t kLabelLeftIndent = 2;  // from the client's left edge
constexpr std::int64_t kLabelRaise = 8;       // text starts above its value's height
constexpr std::int64_t kLatestIndent = 4;     // from the plot's left edge
constexpr std::int64_t kLatestDrop = 6;       // below the plot's bottom edge

// The drawing layer renders texts from a buffer of this many wide characters.
constexpr std::size_t kTextCapacity = 64;

// Coordinates are worked out in 64 bits so that a client rectangle near the
// int32 limits cannot overflow. Every result lies inside the client
// rectangle (a label's offset never exceeds the plot height, so labels start
// at its top or lower; the latest value starts 22 pixels above its bottom),
// so narrowing back to 32 bits is exact.
std::int32_t narrow(std::int64_t coordinate) { return static_cast<std::int32_t>(coordinate); }

// Formats one number with printf semantics; the texts are ASCII, so widening
// is a plain character-by-character copy.
std::wstring format_number(const char *format, double value) {
  char buffer[kTextCapacity];
  const int length = std::snprintf(buffer, sizeof buffer, format, value);
  if (length <= 0) return std::wstring();
  const std::size_t kept = std::min(static_cast<std::size_t>(length), sizeof buffer - 1);
  return std::wstring(buffer, buffer + kept);
}

void choose_range(const HistorySnapshot &snapshot, double &lo, double &hi) {
  if (!snapshot.auto_scale) {
    lo = snapshot.fixed_min;
    hi = snapshot.fixed_max;
    // A reversed fixed range is kept on purpose: it draws the chart upside down.
    if (lo == hi) hi = lo + 1.0;
    return;
  }
  bool any_finite = false;
  for (double v : snapshot.values) {
    if (!std::isfinite(v)) continue;
    if (!any_finite) {
      lo = hi = v;
      any_finite = true;
    } else {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  if (!any_finite || lo == hi) {
    lo = 0.0;
    hi = 1.0;
  }
}

}  // namespace

std::int32_t round_to_int(double r) {
  // Written out instead of std::round, which mingw-w64 gets wrong just below
  // one half (0.49999999999999994 gives 1 there); the chart must place every
  // pixel the same on every build. The bounds are where rounding leaves the
  // int32 range; the comparison also turns away NaN and infinities.
  if (!(r > -2147483648.5 && r < 2147483647.5)) return 0;
  const std::int64_t whole = static_cast<std::int64_t>(r);  // toward zero
  const double fraction = r - static_cast<double>(whole);   // exact
  if (fraction >= 0.5) return static_cast<std::int32_t>(whole + 1);
  if (fraction <= -0.5) return static_cast<std::int32_t>(whole - 1);
  return static_cast<std::int32_t>(whole);
}

ChartDrawing layout_chart(const HistorySnapshot &snapshot, const ClientRect &client) {
  ChartDrawing drawing;
  const std::vector<double> &values = snapshot.values;
  if (values.empty()) return drawing;

  choose_range(snapshot, drawing.lo, drawing.hi);
  drawing.span = drawing.hi - drawing.lo;
  const double lo = drawing.lo;
  const double span = drawing.span;

  const std::int64_t left = static_cast<std::int64_t>(client.left) + kPlotLeftMargin;
  const std::int64_t top = static_cast<std::int64_t>(client.top) + kPlotTopMargin;
  const std::int64_t right = static_cast<std::int64_t>(client.right) - kPlotRightMargin;
  const std::int64_t bottom = static_cast<std::int64_t>(client.bottom) - kPlotBottomMargin;
  const std::int64_t width = right - left;
  const std::int64_t height = bottom - top;
  if (width < kMinPlotSize || height < kMinPlotSize) return drawing;

  drawing.background_only = false;
  drawing.plot = {narrow(left), narrow(top), narrow(right), narrow(bottom)};

  for (int k = 1; k <= kGridLines; ++k) {
    const std::int32_t y = narrow(top + (k * height) / 4);
    drawing.grid.push_back({{drawing.plot.left, y}, {drawing.plot.right, y}});
  }

  // The operations below are kept in this exact order, in double precision,
  // so that every build puts each pixel in the same place.
  const double plot_height = static_cast<double>(height);
  const double plot_width = static_cast<double>(width);
  for (int i = 0; i < kLabelCount; ++i) {
    const double value = (static_cast<double>(i) * span) * 0.25 + lo;
    const std::int64_t offset = round_to_int((value - lo) * plot_height / span);
    drawing.labels.push_back({narrow(static_cast<std::int64_t>(client.left) + kLabelLeftIndent),
                              narrow(bottom - offset - kLabelRaise), format_number("%.4g", value)});
  }

  const std::size_t count = values.size();
  drawing.curve.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double fraction = count > 1 ? static_cast<double>(i) / static_cast<double>(count - 1) : 0.0;
    const std::int64_t x = left + round_to_int(fraction * plot_width);
    // A non-finite or far-out offset rounds to 0 and so sits on the bottom edge.
    std::int64_t y = bottom - round_to_int((values[i] - lo) * plot_height / span);
    y = std::max(y, top);
    y = std::min(y, bottom);
    drawing.curve.push_back({narrow(x), narrow(y)});
  }

  drawing.latest = {narrow(left + kLatestIndent), narrow(bottom + kLatestDrop),
                    format_number("MSE: %.6g", values.back())};
  return drawing;
}

}  // namespace tarvelo
