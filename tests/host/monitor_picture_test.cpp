// What a person sees in the monitor window, read back from its pixels
// through the loaded DLL.
//
// The client area is copied with BitBlt from the window's own DC into a
// 32-bit DIB section: under wine that gives the exact colours drawn, where
// PrintWindow returns only the background. The window repaints on its own
// every 50 ms, so every check polls fresh captures until it holds or a
// deadline passes.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "library_fixture.h"
#include "support/doubles.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr COLORREF kFrameColour = RGB(120, 120, 120);
constexpr COLORREF kGridColour = RGB(200, 200, 200);
constexpr COLORREF kCurveColour = RGB(0, 120, 215);
constexpr COLORREF kTextColour = RGB(80, 80, 80);
constexpr COLORREF kPlotInteriorColour = RGB(255, 255, 255);

COLORREF background_colour() { return GetSysColor(COLOR_WINDOW); }

std::string describe(COLORREF c) {
  char text[32];
  std::snprintf(text, sizeof text, "RGB(%d,%d,%d)", GetRValue(c), GetGValue(c), GetBValue(c));
  return text;
}

// A 32-bit top-down DIB section with a memory DC drawing into it.
class DibCanvas {
 public:
  DibCanvas(int width, int height) : width_(width), height_(height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (bitmap_ != nullptr) old_bitmap_ = SelectObject(dc_, bitmap_);
  }
  ~DibCanvas() {
    if (old_bitmap_ != nullptr) SelectObject(dc_, old_bitmap_);
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  DibCanvas(const DibCanvas &) = delete;
  DibCanvas &operator=(const DibCanvas &) = delete;

  bool ok() const { return bits_ != nullptr; }
  HDC dc() const { return dc_; }
  std::vector<std::uint32_t> pixels() const {
    GdiFlush();
    const auto *first = static_cast<const std::uint32_t *>(bits_);
    return std::vector<std::uint32_t>(first, first + static_cast<std::size_t>(width_) * height_);
  }

 private:
  int width_, height_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_bitmap_ = nullptr;
  void *bits_ = nullptr;
};

// The pixels of a client area, as COLORREFs.
class Picture {
 public:
  Picture() = default;
  Picture(int width, int height, const std::vector<std::uint32_t> &dib_pixels) : width_(width), height_(height) {
    pixels_.reserve(dib_pixels.size());
    // A 32-bit DIB pixel is 0x00RRGGBB; a COLORREF is 0x00BBGGRR.
    for (std::uint32_t p : dib_pixels) pixels_.push_back(RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF));
  }

  int width() const { return width_; }
  int height() const { return height_; }
  COLORREF at(int x, int y) const { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }
  bool operator==(const Picture &other) const {
    return width_ == other.width_ && height_ == other.height_ && pixels_ == other.pixels_;
  }

  // Counts pixels of colour c in the rectangle [x0, x1) x [y0, y1).
  int count(COLORREF c, int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, height_); ++y)
      for (int x = std::max(x0, 0); x < std::min(x1, width_); ++x) n += at(x, y) == c;
    return n;
  }
  int count(COLORREF c) const { return count(c, 0, 0, width_, height_); }

 private:
  int width_ = 0, height_ = 0;
  std::vector<COLORREF> pixels_;
};

Picture capture_client_area(HWND window) {
  RECT client;
  if (!GetClientRect(window, &client) || client.right <= 0 || client.bottom <= 0) return Picture();
  const int width = client.right, height = client.bottom;
  DibCanvas canvas(width, height);
  if (!canvas.ok()) return Picture();
  HDC window_dc = GetDC(window);
  const BOOL copied = BitBlt(canvas.dc(), 0, 0, width, height, window_dc, 0, 0, SRCCOPY);
  ReleaseDC(window, window_dc);
  if (!copied) return Picture();
  return Picture(width, height, canvas.pixels());
}

// The plot frame of a client area of the given size, as the chart lays it
// out: 48 pixels on the left for the labels, 28 below for the latest value.
struct PlotRect {
  int left, top, right, bottom;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool drawn() const { return width() >= 4 && height() >= 4; }
};

PlotRect plot_rect_for(int client_width, int client_height) { return {48, 8, client_width - 8, client_height - 28}; }

PlotRect plot_rect_of(const Picture &picture) { return plot_rect_for(picture.width(), picture.height()); }

// Rows of the three dotted grid lines, top to bottom.
std::array<int, 3> grid_rows(const PlotRect &plot) {
  return {plot.top + plot.height() / 4, plot.top + 2 * plot.height() / 4, plot.top + 3 * plot.height() / 4};
}

using Check = ::testing::AssertionResult;

Check only_background(const Picture &picture) {
  if (picture.width() == 0) return ::testing::AssertionFailure() << "no capture";
  const COLORREF background = background_colour();
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if (picture.at(x, y) != background)
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << describe(picture.at(x, y))
                                             << ", not the background " << describe(background);
  return ::testing::AssertionSuccess();
}

// The frame is the rectangle's outline: columns left and right-1, rows top
// and bottom-1. Grid dots and the curve are drawn over it, so an edge is
// whole when nearly all of it is one of those colours and a good part of it
// is still the frame's own; the frame colour appears nowhere else.
Check shows_frame(const Picture &picture) {
  if (picture.width() == 0) return ::testing::AssertionFailure() << "no capture";
  const PlotRect plot = plot_rect_of(picture);
  struct Edge {
    const char *name;
    int x0, y0, x1, y1;
  };
  const Edge edges[] = {{"left", plot.left, plot.top, plot.left + 1, plot.bottom},
                        {"right", plot.right - 1, plot.top, plot.right, plot.bottom},
                        {"top", plot.left, plot.top, plot.right, plot.top + 1},
                        {"bottom", plot.left, plot.bottom - 1, plot.right, plot.bottom}};
  int on_outline = 0;
  for (const Edge &e : edges) {
    const int length = (e.x1 - e.x0) * (e.y1 - e.y0);
    const int frame = picture.count(kFrameColour, e.x0, e.y0, e.x1, e.y1);
    const int covered = frame + picture.count(kGridColour, e.x0, e.y0, e.x1, e.y1) +
                        picture.count(kCurveColour, e.x0, e.y0, e.x1, e.y1);
    if (covered < length * 9 / 10 || frame < length / 4)
      return ::testing::AssertionFailure()
             << "the " << e.name << " edge of the frame (" << plot.left << ", " << plot.top << ")-(" << plot.right
             << ", " << plot.bottom << ") has " << frame << " frame pixels of " << length;
    on_outline += frame;
  }
  for (int x : {plot.left, plot.right - 1})
    for (int y : {plot.top, plot.bottom - 1}) on_outline -= picture.at(x, y) == kFrameColour;  // corners counted twice
  const int elsewhere = picture.count(kFrameColour) - on_outline;
  if (elsewhere != 0) return ::testing::AssertionFailure() << elsewhere << " frame-coloured pixels off the frame";
  return ::testing::AssertionSuccess();
}

// Dotted lines: inside the frame at least a quarter of each grid row is
// dots and a quarter gaps, and no other row carries the grid colour.
Check shows_grid(const Picture &picture) {
  if (picture.width() == 0) return ::testing::AssertionFailure() << "no capture";
  const PlotRect plot = plot_rect_of(picture);
  const std::array<int, 3> rows = grid_rows(plot);
  std::ostringstream problems;
  for (int y = 0; y < picture.height(); ++y) {
    const bool grid_row = std::find(rows.begin(), rows.end(), y) != rows.end();
    const int all_dots = picture.count(kGridColour, 0, y, picture.width(), y + 1);
    const int dots = picture.count(kGridColour, plot.left, y, plot.right, y + 1);
    const int gaps = picture.count(kPlotInteriorColour, plot.left + 1, y, plot.right - 1, y + 1);
    if (!grid_row && all_dots > 0) problems << "row " << y << " has " << all_dots << " grid-coloured pixels; ";
    if (grid_row && (dots < plot.width() / 4 || gaps < plot.width() / 4 || all_dots != dots))
      problems << "row " << y << " has " << dots << " dots and " << gaps << " gaps inside the plot, " << all_dots - dots
               << " dots outside; ";
  }
  if (!problems.str().empty()) return ::testing::AssertionFailure() << problems.str();
  return ::testing::AssertionSuccess();
}

// Inside the frame everything that is neither grid nor curve is white.
Check plot_interior_is_white(const Picture &picture) {
  const PlotRect plot = plot_rect_of(picture);
  for (int y = plot.top + 1; y < plot.bottom - 1; ++y)
    for (int x = plot.left + 1; x < plot.right - 1; ++x) {
      const COLORREF c = picture.at(x, y);
      if (c != kPlotInteriorColour && c != kGridColour && c != kCurveColour)
        return ::testing::AssertionFailure() << "plot pixel (" << x << ", " << y << ") is " << describe(c);
    }
  return ::testing::AssertionSuccess();
}

// A text as the chart draws it: default GUI font, text colour, transparent,
// top-left corner at (x, y).
struct PlacedText {
  int x, y;
  std::wstring text;
};

// Outside the plot, and the one pixel around it that the 2-pixel curve may
// spill into, the picture is exactly the window colour with `texts` drawn on
// it: the texts read and sit as expected and nothing else is drawn there.
Check outside_plot_shows_only(const Picture &picture, const std::vector<PlacedText> &texts) {
  if (picture.width() == 0) return ::testing::AssertionFailure() << "no capture";
  DibCanvas expected(picture.width(), picture.height());
  if (!expected.ok()) return ::testing::AssertionFailure() << "no reference canvas";
  RECT all{0, 0, picture.width(), picture.height()};
  HBRUSH background = CreateSolidBrush(background_colour());
  FillRect(expected.dc(), &all, background);
  DeleteObject(background);
  HGDIOBJ old_font = SelectObject(expected.dc(), GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(expected.dc(), TRANSPARENT);
  SetTextColor(expected.dc(), kTextColour);
  for (const PlacedText &t : texts) TextOutW(expected.dc(), t.x, t.y, t.text.c_str(), static_cast<int>(t.text.size()));
  SelectObject(expected.dc(), old_font);
  const Picture reference(picture.width(), picture.height(), expected.pixels());
  if (!texts.empty() && only_background(reference)) return ::testing::AssertionFailure() << "blank reference texts";

  const PlotRect plot = plot_rect_of(picture);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      const bool by_plot = x >= plot.left - 1 && x <= plot.right && y >= plot.top - 1 && y <= plot.bottom;
      if (by_plot || picture.at(x, y) == reference.at(x, y)) continue;
      std::ostringstream wanted;
      for (const PlacedText &t : texts)
        wanted << " \"" << std::string(t.text.begin(), t.text.end()) << "\" at (" << t.x << ", " << t.y << ")";
      return ::testing::AssertionFailure()
             << "outside the plot, pixel (" << x << ", " << y << ") is " << describe(picture.at(x, y))
             << " where the texts" << wanted.str() << " on the background give " << describe(reference.at(x, y));
    }
  return ::testing::AssertionSuccess();
}

// The five value labels (lowest value first) at x = 2, each starting 8
// pixels above the height its value maps to in [lo, hi], and the latest
// value 4 pixels right of the plot's left edge and 6 below its bottom.
std::vector<PlacedText> chart_texts(const Picture &picture, double lo, double hi,
                                    const std::vector<std::wstring> &labels, const std::wstring &latest) {
  const PlotRect plot = plot_rect_of(picture);
  const double span = hi - lo;
  std::vector<PlacedText> texts;
  for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
    const double value = (static_cast<double>(i) * span) * 0.25 + lo;
    const int offset = static_cast<int>(std::round((value - lo) * plot.height() / span));
    texts.push_back({2, plot.bottom - offset - 8, labels[i]});
  }
  texts.push_back({plot.left + 4, plot.bottom + 6, latest});
  return texts;
}

std::vector<std::wstring> unit_range_labels() { return {L"0", L"0.25", L"0.5", L"0.75", L"1"}; }

// A point in plot fractions: 0 is the left or bottom edge, 1 the right or top.
struct PlotFraction {
  double x, y;
};

double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double length2 = dx * dx + dy * dy;
  double t = length2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / length2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// The curve runs along the polyline through `path`: every pixel of the
// curve colour lies near it, and every point along it has a curve pixel near
// it. "Near" allows for the 2-pixel pen and rounding to whole pixels.
Check shows_curve_along(const Picture &picture, const std::vector<PlotFraction> &path) {
  if (picture.width() == 0) return ::testing::AssertionFailure() << "no capture";
  const PlotRect plot = plot_rect_of(picture);
  std::vector<std::pair<double, double>> corners;
  for (const PlotFraction &f : path)
    corners.emplace_back(plot.left + f.x * plot.width(), plot.bottom - f.y * plot.height());
  const double tolerance = 2.5;

  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      if (picture.at(x, y) != kCurveColour) continue;
      double nearest = 1e9;
      for (std::size_t i = 0; i + 1 < corners.size(); ++i)
        nearest = std::min(nearest, distance_to_segment(x, y, corners[i].first, corners[i].second, corners[i + 1].first,
                                                        corners[i + 1].second));
      if (corners.size() < 2)
        return ::testing::AssertionFailure() << "curve pixel (" << x << ", " << y << ") where no curve belongs";
      if (nearest > tolerance)
        return ::testing::AssertionFailure()
               << "curve pixel (" << x << ", " << y << ") is " << nearest << " pixels off the expected path";
    }

  // The pen is 2 pixels wide: the curve covers about 2 pixels per pixel of
  // its length, where a 1-pixel line would cover at most 1.
  double length = 0;
  for (std::size_t i = 0; i + 1 < corners.size(); ++i)
    length += std::hypot(corners[i + 1].first - corners[i].first, corners[i + 1].second - corners[i].second);
  const int covered = picture.count(kCurveColour);
  if (covered < 1.5 * length)
    return ::testing::AssertionFailure() << "the curve covers " << covered << " pixels along a path " << length
                                         << " pixels long: thinner than 2 pixels";

  for (std::size_t i = 0; i + 1 < corners.size(); ++i) {
    const auto [ax, ay] = corners[i];
    const auto [bx, by] = corners[i + 1];
    const int steps = static_cast<int>(std::ceil(std::hypot(bx - ax, by - ay)));
    for (int s = 0; s <= steps; ++s) {
      const double t = steps > 0 ? static_cast<double>(s) / steps : 0.0;
      const int cx = static_cast<int>(std::lround(ax + t * (bx - ax)));
      const int cy = static_cast<int>(std::lround(ay + t * (by - ay)));
      if (picture.count(kCurveColour, cx - 2, cy - 2, cx + 3, cy + 3) == 0)
        return ::testing::AssertionFailure() << "no curve pixel near (" << cx << ", " << cy << ") on segment " << i;
    }
  }
  return ::testing::AssertionSuccess();
}

// The whole chart: frame, grid, white plot, the curve along `path` (none
// for fewer than 2 points), and the labels and latest value outside.
Check shows_chart(const Picture &picture, double lo, double hi, const std::vector<PlotFraction> &path,
                  const std::vector<std::wstring> &labels, const std::wstring &latest) {
  for (Check part :
       {shows_frame(picture), shows_grid(picture), plot_interior_is_white(picture), shows_curve_along(picture, path),
        outside_plot_shows_only(picture, chart_texts(picture, lo, hi, labels, latest))})
    if (!part) return part;
  return ::testing::AssertionSuccess();
}

// The chart of the pushes 1.0 then 0.0 with automatic range.
Check shows_falling_line(const Picture &picture) {
  return shows_chart(picture, 0.0, 1.0, {{0, 1}, {1, 0}}, unit_range_labels(), L"MSE: 0");
}

// Polls captures until check() holds; on timeout returns the last failure.
template <typename CheckPicture>
Check eventually_shows(HWND window, CheckPicture check, double seconds = 5.0) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    Check result = check(capture_client_area(window));
    if (result) return result;
    if (Clock::now() >= deadline)
      return ::testing::AssertionFailure() << "still not shown after " << seconds << " s: " << result.message();
    Sleep(20);
  }
}

// Holds check() on every capture for `seconds`: a picture that must stay as
// it is across several of the window's 50 ms repaints.
template <typename CheckPicture>
Check keeps_showing(HWND window, CheckPicture check, double seconds = 0.4) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    Check result = check(capture_client_area(window));
    if (!result) return result;
    Sleep(20);
  }
  return ::testing::AssertionSuccess();
}

// The window this load of the library created: a window of the class, in
// this process, whose thread still runs (a window of an earlier load can
// linger for a moment after its thread has gone).
HWND find_live_monitor_window() {
  for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"NNMSEWindowClass", nullptr)) != nullptr;) {
    DWORD process = 0;
    const DWORD thread_id = GetWindowThreadProcessId(w, &process);
    if (process != GetCurrentProcessId()) continue;
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, thread_id);
    if (thread == nullptr) continue;
    const bool running = WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
    CloseHandle(thread);
    if (running) return w;
  }
  return nullptr;
}

class MonitorPicture : public LoadedLibrary {
 protected:
  // Shows the window and returns it once it is visible.
  // Shows the window with a history of 1 then 0 and waits until it is drawn.
  HWND show_falling_line() {
    HWND window = show_window();
    if (window == nullptr) return nullptr;
    push_all({1.0, 0.0});
    if (!eventually_shows(window, shows_falling_line)) {
      ADD_FAILURE() << "the falling line was not drawn";
      return nullptr;
    }
    return window;
  }

  HWND show_window() {
    nn.MSE_Show(1);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    HWND window = nullptr;
    while (Clock::now() < deadline) {
      window = find_live_monitor_window();
      if (window != nullptr && IsWindowVisible(window)) return window;
      Sleep(20);
    }
    ADD_FAILURE() << "the monitor window did not appear";
    return nullptr;
  }

  void push_all(const std::vector<double> &values) {
    for (double v : values) nn.MSE_Push(v);
  }
};

using test_support::kNaN;
constexpr double kInfinity = test_support::kInf;

struct ChartCase {
  const char *name;
  std::vector<double> pushes;
  bool auto_scale;
  double fixed_min, fixed_max;  // used when auto_scale is false
  double lo, hi;                // the range the chart is expected to use
  std::vector<PlotFraction> path;
  std::vector<std::wstring> labels;  // lowest first
  std::wstring latest;
};

const std::vector<ChartCase> &chart_cases() {
  // clang-format off
  static const std::vector<ChartCase> cases = {
      {"falling from top-left to bottom-right", {1.0, 0.0}, true, 0, 0, 0.0, 1.0,
       {{0, 1}, {1, 0}}, unit_range_labels(), L"MSE: 0"},
      {"auto range over 0.5 and 0.25", {0.5, 0.25}, true, 0, 0, 0.25, 0.5,
       {{0, 1}, {1, 0}}, {L"0.25", L"0.3125", L"0.375", L"0.4375", L"0.5"}, L"MSE: 0.25"},
      {"four significant digits in the labels, six in the latest value", {1.0, 0.123456789}, true, 0, 0,
       0.123456789, 1.0, {{0, 1}, {1, 0}}, {L"0.1235", L"0.3426", L"0.5617", L"0.7809", L"1"}, L"MSE: 0.123457"},
      {"a dip and half a recovery", {3.0, 1.0, 2.0}, true, 0, 0, 1.0, 3.0,
       {{0, 1}, {0.5, 0}, {1, 0.5}}, {L"1", L"1.5", L"2", L"2.5", L"3"}, L"MSE: 2"},
      {"a rising ramp", {0, 1, 2, 3, 4, 5, 6, 7, 8}, true, 0, 0, 0.0, 8.0,
       {{0, 0}, {1, 1}}, {L"0", L"2", L"4", L"6", L"8"}, L"MSE: 8"},
      {"fixed range wider than the values", {1.0, 3.0}, false, 0.0, 4.0, 0.0, 4.0,
       {{0, 0.25}, {1, 0.75}}, {L"0", L"1", L"2", L"3", L"4"}, L"MSE: 3"},
      {"fixed range, values beyond it clamped to the edges", {2.0, -1.0, 0.5}, false, 0.0, 1.0, 0.0, 1.0,
       {{0, 1}, {0.5, 0}, {1, 0.5}}, unit_range_labels(), L"MSE: 0.5"},
      {"reversed fixed range draws upside down", {1.0, 0.0}, false, 1.0, 0.0, 1.0, 0.0,
       {{0, 0}, {1, 1}}, {L"1", L"0.75", L"0.5", L"0.25", L"0"}, L"MSE: 0"},
      {"equal fixed ends widen by one", {2.0, 3.0}, false, 2.0, 2.0, 2.0, 3.0,
       {{0, 0}, {1, 1}}, {L"2", L"2.25", L"2.5", L"2.75", L"3"}, L"MSE: 3"},
      {"NaN ignored for the range and drawn on the bottom edge", {kNaN, 0.0, 1.0}, true, 0, 0, 0.0, 1.0,
       {{0, 0}, {0.5, 0}, {1, 1}}, unit_range_labels(), L"MSE: 1"},
      {"infinity ignored for the range and drawn on the bottom edge", {1.0, kInfinity, 0.0}, true, 0, 0, 0.0, 1.0,
       {{0, 1}, {0.5, 0}, {1, 0}}, unit_range_labels(), L"MSE: 0"},
  };
  // clang-format on
  return cases;
}

TEST_F(MonitorPicture, DrawsFrameGridLabelsCurveAndLatestValue) {
  HWND window = show_window();
  ASSERT_NE(window, nullptr);
  for (const ChartCase &c : chart_cases()) {
    SCOPED_TRACE(c.name);
    nn.MSE_Clear();
    nn.MSE_SetAutoScale(c.auto_scale ? 1 : 0, c.fixed_min, c.fixed_max);
    push_all(c.pushes);
    EXPECT_TRUE(eventually_shows(
        window, [&](const Picture &p) { return shows_chart(p, c.lo, c.hi, c.path, c.labels, c.latest); }));
  }
}

TEST_F(MonitorPicture, OneValueDrawsEverythingButTheCurve) {
  HWND window = show_window();
  ASSERT_NE(window, nullptr);
  nn.MSE_Push(0.75);
  // One value gives no range of its own: the chart uses 0 to 1.
  EXPECT_TRUE(eventually_shows(
      window, [](const Picture &p) { return shows_chart(p, 0.0, 1.0, {}, unit_range_labels(), L"MSE: 0.75"); }));
}

TEST_F(MonitorPicture, HistoryPushedBeforeShowingIsDrawn) {
  push_all({1.0, 0.0});
  HWND window = show_window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(eventually_shows(window, shows_falling_line));
}

TEST_F(MonitorPicture, EmptyHistoryShowsOnlyTheBackground) {
  HWND window = show_falling_line();
  ASSERT_NE(window, nullptr);
  nn.MSE_Clear();
  EXPECT_TRUE(eventually_shows(window, only_background));
  EXPECT_TRUE(keeps_showing(window, only_background));
}

// A plot narrower or lower than 4 pixels is not drawn at all. A captioned
// window cannot be made narrower than the system's minimum tracking width,
// so the exact client sizes are set on the window as a bare popup.
TEST_F(MonitorPicture, TooSmallClientAreaShowsOnlyTheBackground) {
  HWND window = show_falling_line();
  ASSERT_NE(window, nullptr);

  // First as the window comes: shrunk to 100 x 60 outside.
  ASSERT_TRUE(SetWindowPos(window, nullptr, 0, 0, 100, 60, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
  RECT shrunk;
  GetClientRect(window, &shrunk);
  ASSERT_FALSE(plot_rect_for(shrunk.right, shrunk.bottom).drawn())
      << "a client area of " << shrunk.right << " x " << shrunk.bottom << " would still have a plot";
  EXPECT_TRUE(eventually_shows(window, only_background));
  EXPECT_TRUE(keeps_showing(window, only_background));

  const LONG_PTR captioned = GetWindowLongPtrW(window, GWL_STYLE);
  SetWindowLongPtrW(window, GWL_STYLE,
                    (captioned & ~static_cast<LONG_PTR>(WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX)) | WS_POPUP);
  struct SizeCase {
    int width, height;  // of the client area
    bool drawn;
  };
  for (const SizeCase &size :
       {SizeCase{59, 200, false}, SizeCase{60, 200, true}, SizeCase{300, 39, false}, SizeCase{300, 40, true}}) {
    SCOPED_TRACE(::testing::Message() << "client area " << size.width << " x " << size.height);
    ASSERT_TRUE(SetWindowPos(window, nullptr, 0, 0, size.width, size.height,
                             SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED));
    RECT client;
    GetClientRect(window, &client);
    ASSERT_EQ(client.right, size.width);
    ASSERT_EQ(client.bottom, size.height);
    ASSERT_EQ(plot_rect_for(size.width, size.height).drawn(), size.drawn);
    if (size.drawn) {
      EXPECT_TRUE(eventually_shows(window, [](const Picture &p) -> Check {
        if (p.count(kFrameColour) == 0) return ::testing::AssertionFailure() << "no frame";
        return ::testing::AssertionSuccess();
      }));
    } else {
      EXPECT_TRUE(eventually_shows(window, only_background));
      EXPECT_TRUE(keeps_showing(window, only_background));
    }
  }
}

// Without any call into the library the window redraws itself on its timer.
TEST_F(MonitorPicture, RepaintsOnItsOwnAfterBeingDrawnOver) {
  HWND window = show_falling_line();
  ASSERT_NE(window, nullptr);

  HDC dc = GetDC(window);
  RECT client;
  GetClientRect(window, &client);
  FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  GdiFlush();
  ReleaseDC(window, dc);

  EXPECT_TRUE(eventually_shows(window, shows_falling_line));
}

// Ends the process if the guarded scope does not finish in time, so that a
// deadlock fails the run instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "FAILED: still running after %lld s, presumably deadlocked; terminating\n",
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST_F(MonitorPicture, KeepsRepaintingWhileHostThreadsPushAsFastAsTheyCan) {
  Watchdog watchdog(std::chrono::seconds(60));
  HWND window = show_window();
  ASSERT_NE(window, nullptr);
  nn.MSE_Push(0.5);
  ASSERT_TRUE(eventually_shows(window, shows_frame));

  constexpr int kPushers = 3;
  std::atomic<bool> stop{false};
  std::array<std::atomic<long long>, kPushers> pushes{};
  std::atomic<int> finished{0};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kPushers; ++t)
    pushers.emplace_back([&, t] {
      // Every value differs, so every repaint shows a new latest value.
      for (long long i = 1; !stop.load(); ++i) {
        nn.MSE_Push(static_cast<double>(i * kPushers + t));
        pushes[t].store(i);
      }
      ++finished;
    });

  // While they push: every pusher keeps making progress, and the window
  // keeps showing new pictures.
  std::vector<Picture> distinct;
  const auto start = Clock::now();
  std::array<long long, kPushers> seen{};
  std::array<Clock::time_point, kPushers> last_progress;
  last_progress.fill(start);
  bool stuck = false;
  while (Clock::now() - start < std::chrono::seconds(3) && !stuck) {
    Picture p = capture_client_area(window);
    if (std::none_of(distinct.begin(), distinct.end(), [&](const Picture &d) { return d == p; }) &&
        distinct.size() < 50)
      distinct.push_back(p);
    for (int t = 0; t < kPushers; ++t) {
      const long long now_pushed = pushes[t].load();
      if (now_pushed != seen[t]) {
        seen[t] = now_pushed;
        last_progress[t] = Clock::now();
      } else if (Clock::now() - last_progress[t] > std::chrono::seconds(2)) {
        ADD_FAILURE() << "pusher " << t << " made no progress for 2 s after " << now_pushed << " pushes";
        stuck = true;
      }
    }
    Sleep(100);
  }
  stop = true;
  const auto join_deadline = Clock::now() + std::chrono::seconds(5);
  while (finished.load() < kPushers && Clock::now() < join_deadline) Sleep(10);
  if (finished.load() < kPushers) {
    std::fprintf(stderr, "FAILED: %d of %d pushing threads are stuck inside NN_MSE_Push; terminating\n",
                 kPushers - finished.load(), kPushers);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
  }
  for (std::thread &t : pushers) t.join();

  long long total = 0;
  for (int t = 0; t < kPushers; ++t) total += pushes[t].load();
  std::printf("%lld pushes by %d threads, %zu distinct pictures\n", total, kPushers, distinct.size());
  EXPECT_FALSE(stuck);
  EXPECT_GE(distinct.size(), 3u) << "the window stopped repainting while values were pushed";

  // After the storm the window still follows the history.
  nn.MSE_Clear();
  push_all({1.0, 0.0});
  EXPECT_TRUE(eventually_shows(window, shows_falling_line));
}

}  // namespace
