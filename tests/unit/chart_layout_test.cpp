/*
 * Checks how a value history and a client rectangle become a chart's geometry and texts, with
 * expected pixels worked out by hand. The helpers build a HistorySnapshot with either an automatic
 * or a fixed vertical range, layout_chart turns it into a ChartDrawing, and the tests read its
 * range, plot, grid, labels, curve and latest text. The plot is the client area less 48 pixels on
 * the left, 8 at the top and right and 28 at the bottom, so many client sizes here are a wanted
 * plot size plus 56 by 36. Rounding has its own test first, because the curve cases build on its
 * results for ties and for numbers outside int32.
 */
#include "monitor/chart_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/doubles.h"

namespace tarvelo {
namespace {

using test_support::kInf;
using test_support::kNaN;
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();

// A client area away from the origin, so that mixing up the client's left
// edge and the plot's shows. Its plot is 192 wide and 200 high.
constexpr ClientRect kClient{10, 20, 258, 256};
// The plot's edges in kClient, written as plain numbers so that they don't depend on the code
// under test: 10 + 48, 20 + 8, 258 - 8 and 256 - 28. A change to a margin in the layout must be
// matched here and in the tests that spell out 48, 8, 56 or 36.
constexpr std::int32_t kL = 58, kT = 28, kR = 250, kB = 228;

// Leaves fixed_min and fixed_max as HistorySnapshot sets them, since the range is to come from the
// values.
HistorySnapshot auto_scaled(std::vector<double> values) {
  HistorySnapshot snapshot;
  snapshot.values = std::move(values);
  snapshot.auto_scale = true;
  return snapshot;
}

// Passes the bounds on as given, without ordering them: tests hand in equal and reversed bounds on
// purpose.
HistorySnapshot fixed_range(std::vector<double> values, double min, double max) {
  HistorySnapshot snapshot;
  snapshot.values = std::move(values);
  snapshot.auto_scale = false;
  snapshot.fixed_min = min;
  snapshot.fixed_max = max;
  return snapshot;
}

// The chart texts are ASCII; this makes them printable in failure messages.
std::string ascii(const std::wstring &text) {
  std::string result;
  for (wchar_t c : text) result.push_back(static_cast<char>(c));
  return result;
}

std::string lowercase(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative arguments
  // other than EOF, and plain char may be signed.
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Gathers the heights in curve order, so that one comparison covers both the number of points and
// their order.
std::vector<std::int32_t> curve_ys(const ChartDrawing &drawing) {
  std::vector<std::int32_t> ys;
  for (const ChartPoint &p : drawing.curve) ys.push_back(p.y);
  return ys;
}

// Uses only non-fatal checks, so one failure still reports the others. The messages don't say
// which input was used; a caller that loops over cases adds a SCOPED_TRACE.
void expect_background_only(const ChartDrawing &drawing) {
  EXPECT_TRUE(drawing.background_only);
  EXPECT_TRUE(drawing.grid.empty());
  EXPECT_TRUE(drawing.labels.empty());
  EXPECT_TRUE(drawing.curve.empty());
  EXPECT_TRUE(drawing.latest.text.empty());
}

// What decides is whether the rounded result fits, not the input: 2147483647.4 rounds down to the
// largest int32 and is kept, while 2147483647.5 rounds up to 2^31 and gives 0. NaN and the
// infinities give 0 as well.
TEST(RoundToInt, RoundsHalfAwayFromZeroAndRejectsWhatDoesNotFit) {
  const struct {
    double input;
    std::int32_t expected;
  } cases[] = {
      {0.0, 0},
      {-0.4, 0},
      {0.5, 1},
      {-0.5, -1},
      {2.5, 3},  // not to even
      {-2.5, -3},
      {1.4999999999999998, 1},
      {0.49999999999999994, 0},  // floor(r + 0.5) gives 1, so does mingw's round()
      {-0.49999999999999994, 0},
      {1.5, 2},
      {-1.5, -2},
      {kNaN, 0},
      {kInf, 0},
      {-kInf, 0},
      {2147483646.5, kIntMax},
      {2147483647.0, kIntMax},
      {2147483647.4, kIntMax},
      {2147483647.5, 0},  // rounds to 2^31
      {2147483648.0, 0},
      {1e300, 0},
      {-2147483647.5, kIntMin},
      {-2147483648.0, kIntMin},
      {-2147483648.4, kIntMin},
      {-2147483648.5, 0},  // rounds to -2^31 - 1
      {-2147483648.6, 0},
      {-1e300, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(round_to_int(c.input), c.expected) << "input " << c.input;
  }
}

// The values and the plot height are chosen so that everything comes out exact: the range 0.25 to
// 0.5 splits into label steps of 0.0625, and the height of 200 into steps of 50 pixels. That is
// why plain equality on doubles is enough here.
TEST(ChartLayout, TwoValuesFillTheAutoRange) {
  const ChartDrawing drawing = layout_chart(auto_scaled({0.5, 0.25}), kClient);
  ASSERT_FALSE(drawing.background_only);
  EXPECT_EQ(drawing.lo, 0.25);
  EXPECT_EQ(drawing.hi, 0.5);
  EXPECT_EQ(drawing.span, 0.25);
  EXPECT_EQ(drawing.plot.left, kL);
  EXPECT_EQ(drawing.plot.top, kT);
  EXPECT_EQ(drawing.plot.right, kR);
  EXPECT_EQ(drawing.plot.bottom, kB);

  // Bottom value first; each text starts 8 pixels above its value's height,
  // at the client's left edge plus 2.
  const struct {
    const char *text;
    std::int32_t y;
  } expected_labels[] = {
      {"0.25", kB - 8}, {"0.3125", kB - 58}, {"0.375", kB - 108}, {"0.4375", kB - 158}, {"0.5", kT - 8},
  };
  // Fatal, unlike the checks around it, because the loop below indexes the labels and must not run
  // past a shorter vector.
  ASSERT_EQ(drawing.labels.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ascii(drawing.labels[i].text), expected_labels[i].text) << "label " << i;
    EXPECT_EQ(drawing.labels[i].x, kClient.left + 2) << "label " << i;
    EXPECT_EQ(drawing.labels[i].y, expected_labels[i].y) << "label " << i;
  }

  ASSERT_EQ(drawing.curve.size(), 2u);
  EXPECT_EQ(drawing.curve[0].x, kL);
  EXPECT_EQ(drawing.curve[0].y, kT);
  EXPECT_EQ(drawing.curve[1].x, kR);
  EXPECT_EQ(drawing.curve[1].y, kB);

  // The newest value is the last one in the history, 0.25, not the largest.
  EXPECT_EQ(ascii(drawing.latest.text), "MSE: 0.25");
  EXPECT_EQ(drawing.latest.x, kL + 4);
  EXPECT_EQ(drawing.latest.y, kB + 6);
}

TEST(ChartLayout, OneValueHasOnePointAndTheUnitRange) {
  const ChartDrawing drawing = layout_chart(auto_scaled({0.7}), kClient);
  ASSERT_FALSE(drawing.background_only);
  EXPECT_EQ(drawing.lo, 0.0);
  EXPECT_EQ(drawing.hi, 1.0);
  EXPECT_EQ(drawing.grid.size(), 3u);
  ASSERT_EQ(drawing.labels.size(), 5u);
  EXPECT_EQ(ascii(drawing.labels[0].text), "0");
  EXPECT_EQ(ascii(drawing.labels[4].text), "1");
  ASSERT_EQ(drawing.curve.size(), 1u);
  EXPECT_EQ(drawing.curve[0].x, kL);
  // One value gives no spread, so the range falls back to 0 to 1 and 0.7 lies 0.7 * 200 = 140
  // pixels above the bottom edge.
  EXPECT_EQ(drawing.curve[0].y, kB - 140);
  EXPECT_EQ(ascii(drawing.latest.text), "MSE: 0.7");
}

TEST(ChartLayout, ChoosesTheVerticalRange) {
  const struct {
    const char *name;
    HistorySnapshot snapshot;
    double lo, hi;
  } cases[] = {
      {"auto, two values", auto_scaled({0.5, 0.25}), 0.25, 0.5},
      {"auto, negative values", auto_scaled({-1.0, -3.0, -2.0}), -3.0, -1.0},
      {"auto, all equal", auto_scaled({3.0, 3.0, 3.0}), 0.0, 1.0},
      {"auto, non-finite ignored", auto_scaled({kNaN, 2.0, kInf, -1.0, -kInf}), -1.0, 2.0},
      {"auto, nothing finite", auto_scaled({kNaN, kInf, -kInf}), 0.0, 1.0},
      {"fixed ignores the values", fixed_range({5.0, -5.0}, 0.0, 1.0), 0.0, 1.0},
      {"fixed of zero width", fixed_range({2.5}, 2.0, 2.0), 2.0, 3.0},
      {"fixed reversed stays reversed", fixed_range({0.5}, 1.0, 0.0), 1.0, 0.0},
  };
  for (const auto &c : cases) {
    const ChartDrawing drawing = layout_chart(c.snapshot, kClient);
    EXPECT_EQ(drawing.lo, c.lo) << c.name;
    EXPECT_EQ(drawing.hi, c.hi) << c.name;
    // The span keeps its sign: the reversed range 1 to 0 must report -1, which is what turns the
    // curve upside down.
    EXPECT_EQ(drawing.span, c.hi - c.lo) << c.name;
  }
}

TEST(ChartLayout, FixedRangeOfZeroWidthIsLabelledUpToOneMore) {
  const ChartDrawing drawing = layout_chart(fixed_range({2.5}, 2.0, 2.0), kClient);
  const char *expected[] = {"2", "2.25", "2.5", "2.75", "3"};
  ASSERT_EQ(drawing.labels.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ascii(drawing.labels[i].text), expected[i]);
  ASSERT_EQ(drawing.curve.size(), 1u);
  // The range widens to 2 to 3, so 2.5 sits halfway up: 0.5 / 1 * 200 = 100.
  EXPECT_EQ(drawing.curve[0].y, kB - 100);
}

TEST(ChartLayout, ReversedFixedRangeDrawsUpsideDown) {
  const ChartDrawing drawing = layout_chart(fixed_range({0.0, 1.0, 0.25}, 1.0, 0.0), kClient);
  const char *expected_texts[] = {"1", "0.75", "0.5", "0.25", "0"};
  ASSERT_EQ(drawing.labels.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ascii(drawing.labels[i].text), expected_texts[i]);
    // Label heights follow the label's index, not its value, so in a reversed range the larger
    // bound stands at the bottom.
    EXPECT_EQ(drawing.labels[i].y, kB - 50 * i - 8);
  }
  // Both the distance from the lower end and the span are negative, so the quotient is positive:
  // (0.25 - 1) / -1 = 0.75, or 150 pixels up.
  EXPECT_EQ(curve_ys(drawing), (std::vector<std::int32_t>{kT, kB, kB - 150}));
}

// A non-finite value is left out of the range but keeps its place in the curve: there are still
// three points, the middle one on the bottom edge.
TEST(ChartLayout, NonFiniteValuesSitOnTheBottomEdge) {
  for (double bad : {kNaN, kInf, -kInf}) {
    const ChartDrawing drawing = layout_chart(auto_scaled({0.5, bad, 0.25}), kClient);
    EXPECT_EQ(drawing.lo, 0.25) << bad;
    EXPECT_EQ(drawing.hi, 0.5) << bad;
    EXPECT_EQ(curve_ys(drawing), (std::vector<std::int32_t>{kT, kB, kB})) << bad;
  }
}

// An offset that fits int32 is clamped to 0 to 200, so 201 lands on the top edge. One that doesn't
// fit is rounded to 0 first, so a huge value such as 1e300 lands on the bottom edge instead.
// Clamping before rounding would move it to the top.
TEST(ChartLayout, ClampsToThePlotUnlessTheOffsetDoesNotFitInt32) {
  // Range 0 ... 200 over a plot 200 high: a value's offset is the value itself.
  const struct {
    double value;
    std::int32_t y;
  } cases[] = {
      {100.0, kB - 100},   {200.0, kT}, {201.0, kT}, {2147483647.0, kT},  {2147483647.5, kB},  // offset rounds to 2^31
      {1e300, kB},         {kInf, kB},  {-1.0, kB},  {-2147483648.0, kB},  // offset -2^31 is still clamped
      {-2147483648.5, kB}, {-kInf, kB}, {kNaN, kB},
  };
  for (const auto &c : cases) {
    const ChartDrawing drawing = layout_chart(fixed_range({c.value}, 0.0, 200.0), kClient);
    ASSERT_EQ(drawing.curve.size(), 1u);
    EXPECT_EQ(drawing.curve[0].y, c.y) << "value " << c.value;
  }
}

TEST(ChartLayout, GridLinesUseTruncatingDivision) {
  const struct {
    std::int32_t height;
    std::int32_t offsets[3];
  } cases[] = {
      {4, {1, 2, 3}}, {7, {1, 3, 5}}, {203, {50, 101, 152}},  // rounding would give 51 and 102
  };
  for (const auto &c : cases) {
    // Adding the top and bottom margins, 8 + 28, makes the plot exactly as high as the case says.
    const ClientRect client{0, 0, 100, c.height + 36};
    const ChartDrawing drawing = layout_chart(auto_scaled({1.0}), client);
    ASSERT_EQ(drawing.grid.size(), 3u);
    for (int k = 0; k < 3; ++k) {
      const ChartLine &line = drawing.grid[k];
      EXPECT_EQ(line.from.x, 48);
      EXPECT_EQ(line.to.x, 92);
      // Grid offsets count down from the top edge. For a height of 203 the quarters are 50.75,
      // 101.5 and 152.25, cut to 50, 101 and 152.
      EXPECT_EQ(line.from.y, 8 + c.offsets[k]) << "height " << c.height << ", line " << k;
      EXPECT_EQ(line.to.y, line.from.y);
    }
  }
}

TEST(ChartLayout, CurveSpreadsOldestToNewestOverTheWidth) {
  // A plot 10 wide: quarter steps of 2.5 pixels round away from zero.
  const ClientRect client{0, 0, 66, 100};
  const ChartDrawing drawing = layout_chart(auto_scaled({1, 2, 3, 4, 5}), client);
  std::vector<std::int32_t> xs;
  for (const ChartPoint &p : drawing.curve) xs.push_back(p.x);
  // The five points lie at 0, 2.5, 5, 7.5 and 10 pixels from the left edge at 48; the two ties
  // round up to 3 and 8.
  EXPECT_EQ(xs, (std::vector<std::int32_t>{48, 51, 53, 56, 58}));
}

TEST(ChartLayout, KeepsTheWrittenOrderOfOperations) {
  // Plot 45 wide and 62 high, range 0.1 ... 0.4. Each position below comes out
  // one pixel different if its products and quotients are regrouped:
  // i * W / (n - 1) gives x 32, and (v - lo) / span * H or i * H / 4 give 46
  // and 16.
  const ClientRect client{0, 0, 101, 98};
  std::vector<double> values(11, 0.1);
  values[7] = 0.325;
  const ChartDrawing drawing = layout_chart(fixed_range(values, 0.1, 0.4), client);
  ASSERT_EQ(drawing.plot.bottom, 70);
  ASSERT_EQ(drawing.curve.size(), 11u);
  // In exact arithmetic all three positions are ties: 0.7 * 45 = 31.5, 0.225 / 0.3 * 62 = 46.5 and
  // 62 / 4 = 15.5. The last bit of the double result therefore picks the pixel, which is how the
  // test notices a regrouping that is algebraically equal.
  EXPECT_EQ(drawing.curve[7].x, 48 + 31);
  EXPECT_EQ(drawing.curve[7].y, 70 - 47);
  EXPECT_EQ(ascii(drawing.labels[1].text), "0.175");
  EXPECT_EQ(drawing.labels[1].y, 70 - 15 - 8);
}

// The limit is a plot of 4 by 4 pixels: a client 60 wide leaves 60 - 56 = 4, and one 40 high
// leaves 40 - 36 = 4. One pixel less either way gives the background alone. The cases starting at
// 100, 50 show that the size counts, not the right or bottom coordinate.
TEST(ChartLayout, SmallClientAreasDrawOnlyTheBackground) {
  const struct {
    ClientRect client;
    bool background_only;
  } cases[] = {
      {{0, 0, 59, 100}, true},    {{0, 0, 60, 100}, false},    {{0, 0, 100, 39}, true},
      {{0, 0, 100, 40}, false},   {{0, 0, 60, 40}, false},     {{0, 0, 0, 0}, true},
      {{0, 0, -100, -100}, true}, {{100, 50, 159, 150}, true}, {{100, 50, 160, 90}, false},
  };
  for (const auto &c : cases) {
    const ChartDrawing drawing = layout_chart(auto_scaled({0.5, 0.25}), c.client);
    const std::string rect = std::to_string(c.client.left) + "," + std::to_string(c.client.top) + "," +
                             std::to_string(c.client.right) + "," + std::to_string(c.client.bottom);
    if (c.background_only) {
      SCOPED_TRACE(rect);
      expect_background_only(drawing);
    } else {
      EXPECT_FALSE(drawing.background_only) << rect;
      EXPECT_EQ(drawing.curve.size(), 2u) << rect;
    }
  }
}

TEST(ChartLayout, EmptyHistoryDrawsOnlyTheBackground) {
  expect_background_only(layout_chart(auto_scaled({}), kClient));
  // A fixed range could be labelled without values, yet an empty history still draws nothing but
  // the background.
  expect_background_only(layout_chart(fixed_range({}, 5.0, 7.0), kClient));
}

TEST(ChartLayout, TextsUsePrintfConversions) {
  const struct {
    double value;
    const char *label;   // "%.4g"
    const char *latest;  // "MSE: %.6g"
  } cases[] = {
      {0.123456, "0.1235", "MSE: 0.123456"},
      {1e-05, "1e-05", "MSE: 1e-05"},
      {1.234567e-05, "1.235e-05", "MSE: 1.23457e-05"},
      {123456789.0, "1.235e+08", "MSE: 1.23457e+08"},
      {99999.0, "1e+05", "MSE: 99999"},
      {1e6, "1e+06", "MSE: 1e+06"},
      {1234.5, "1234", "MSE: 1234.5"},  // an exact tie goes to even
      {-0.5, "-0.5", "MSE: -0.5"},
      {-1.7976931348623157e308, "-1.798e+308", "MSE: -1.79769e+308"},
  };
  for (const auto &c : cases) {
    // The bottom label shows the range's lower end; the latest text the
    // newest value.
    const ChartDrawing drawing = layout_chart(fixed_range({c.value}, c.value, c.value), kClient);
    ASSERT_EQ(drawing.labels.size(), 5u);
    EXPECT_EQ(ascii(drawing.labels[0].text), c.label);
    EXPECT_EQ(ascii(drawing.latest.text), c.latest);
  }
}

TEST(ChartLayout, LatestTextOfNonFiniteNewestValue) {
  const struct {
    double value;
    const char *expected_part;
  } cases[] = {{kNaN, "nan"}, {-kNaN, "nan"}, {kInf, "inf"}, {-kInf, "-inf"}};
  for (const auto &c : cases) {
    const ChartDrawing drawing = layout_chart(auto_scaled({0.5, c.value}), kClient);
    const std::string text = ascii(drawing.latest.text);
    EXPECT_EQ(text.rfind("MSE: ", 0), 0u) << text;
    // Looks for a part of the text in lower case because C libraries differ in how they print
    // these values, for example in a NaN's sign or in added detail.
    EXPECT_NE(lowercase(text).find(c.expected_part), std::string::npos) << text;
    EXPECT_EQ(drawing.latest.x, kL + 4);
    EXPECT_EQ(drawing.latest.y, kB + 6);
  }
}

TEST(ChartLayout, ClientAreaSpanningTheWholeInt32RangeDoesNotOverflow) {
  // Width and height exceed int32 here; the plot must still be drawn.
  const ClientRect client{kIntMin, kIntMin, kIntMax, kIntMax};
  const ChartDrawing drawing = layout_chart(fixed_range({0.0, 0.5, 1.0}, 0.0, 1.0), client);
  ASSERT_FALSE(drawing.background_only);
  EXPECT_EQ(drawing.plot.left, kIntMin + 48);
  EXPECT_EQ(drawing.plot.top, kIntMin + 8);
  EXPECT_EQ(drawing.plot.right, kIntMax - 8);
  EXPECT_EQ(drawing.plot.bottom, kIntMax - 28);
  for (const ChartLine &line : drawing.grid) {
    EXPECT_GT(line.from.y, drawing.plot.top);
    EXPECT_LT(line.from.y, drawing.plot.bottom);
  }
  EXPECT_LT(drawing.grid[0].from.y, drawing.grid[1].from.y);
  EXPECT_LT(drawing.grid[1].from.y, drawing.grid[2].from.y);
  // The middle point: half of W = 2^32 - 57 and of H = 2^32 - 37, rounded.
  ASSERT_EQ(drawing.curve.size(), 3u);
  // From the left edge: W / 2 = 2^31 - 28.5 rounds to 2^31 - 28, and -2^31 + 48 + 2^31 - 28 = 20.
  EXPECT_EQ(drawing.curve[1].x, 20);
  // From the bottom edge: H / 2 = 2^31 - 18.5 rounds to 2^31 - 18, and 2^31 - 29 - (2^31 - 18) =
  // -11.
  EXPECT_EQ(drawing.curve[1].y, -11);
}

}  // namespace
}  // namespace tarvelo
