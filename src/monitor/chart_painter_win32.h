// Draws the error chart into a GDI device context.
#pragma once

#include <windows.h>

namespace tarvelo {

// Paints the whole client rectangle from a snapshot of the error history.
void paint_chart(HDC dc, const RECT &client);

}  // namespace tarvelo
