/*
 * Fills the background, has layout_chart turn a snapshot of the history into coordinates, then
 * replays those as GDI calls. The history's lock is already released while drawing, so pushes
 * don't wait for GDI.
 */
#include "chart_painter_win32.h"

#include <vector>

#include "chart_layout.h"
#include "mse_history.h"

namespace tarvelo {
namespace {

void draw_text(HDC dc, const ChartText &text) {
  TextOutW(dc, text.x, text.y, text.text.c_str(), static_cast<int>(text.text.size()));
}

void draw(HDC dc, const ChartDrawing &drawing) {
  if (drawing.background_only) return;

  HPEN grid_pen = CreatePen(PS_DOT, 1, RGB(200, 200, 200));
  HPEN frame_pen = CreatePen(PS_SOLID, 1, RGB(120, 120, 120));
  HPEN curve_pen = CreatePen(PS_SOLID, 2, RGB(0, 120, 215));
  HGDIOBJ old_pen = SelectObject(dc, frame_pen);
  HGDIOBJ old_font = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));

  // Rectangle also fills its interior with the DC's current brush, so it must precede the grid,
  // labels and curve or it would cover them.
  Rectangle(dc, drawing.plot.left, drawing.plot.top, drawing.plot.right, drawing.plot.bottom);

  SelectObject(dc, grid_pen);
  for (const ChartLine &line : drawing.grid) {
    MoveToEx(dc, line.from.x, line.from.y, nullptr);
    LineTo(dc, line.to.x, line.to.y);
  }

  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(80, 80, 80));
  for (const ChartText &label : drawing.labels) draw_text(dc, label);

  SelectObject(dc, curve_pen);
  // With one value there is no segment to draw, yet the latest-value text below still appears.
  if (drawing.curve.size() >= 2) {
    std::vector<POINT> points(drawing.curve.size());
    for (std::size_t i = 0; i < points.size(); ++i) points[i] = {drawing.curve[i].x, drawing.curve[i].y};
    Polyline(dc, points.data(), static_cast<int>(points.size()));
  }
  draw_text(dc, drawing.latest);

  // The old pen goes back first because GDI can't properly delete a pen still selected into a DC;
  // the stock font needs no deletion.
  SelectObject(dc, old_pen);
  SelectObject(dc, old_font);
  DeleteObject(grid_pen);
  DeleteObject(frame_pen);
  DeleteObject(curve_pen);
}

}  // namespace

void paint_chart(HDC dc, const RECT &client) {
  // FillRect accepts a system colour index plus one in place of a brush handle.
  FillRect(dc, &client, reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1)));
  try {
    const ClientRect rect{client.left, client.top, client.right, client.bottom};
    draw(dc, layout_chart(mse_history().snapshot(), rect));
  } catch (...) {
    // Out of memory for the snapshot: this paint shows the background only.
  }
}

}  // namespace tarvelo
