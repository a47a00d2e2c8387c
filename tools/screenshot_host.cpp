// Takes the README's picture of the monitor window: trains a small network
// through the loaded DLL, pushing every epoch's mean error, shows the
// window, and writes what it shows to a 24-bit BMP file.
//
// usage: screenshot_host OUTPUT.bmp [LIBRARY]   (LIBRARY defaults to Tarvelo.dll)
//
// The window is read back with BitBlt from its own DC: under wine that gives
// the exact pixels drawn, where PrintWindow returns only the background.
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tarvelo.h"
#include "tarvelo_loader.h"

namespace {

constexpr int kSamples = 32;
constexpr int kHidden = 12;
constexpr int kEpochs = 300;
constexpr double kLearningRate = 0.02;
constexpr COLORREF kFrameColour = RGB(120, 120, 120);

// A 32-bit top-down copy of part of a window, or of the whole of it.
struct Capture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0x00RRGGBB
};

Capture capture(HWND window, bool whole_window) {
  Capture result;
  RECT area;
  if (whole_window) {
    RECT outer;
    if (!GetWindowRect(window, &outer)) return result;
    area = {0, 0, outer.right - outer.left, outer.bottom - outer.top};
  } else if (!GetClientRect(window, &area)) {
    return result;
  }
  const int width = area.right, height = area.bottom;
  if (width <= 0 || height <= 0) return result;

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC memory = CreateCompatibleDC(nullptr);
  void *bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    HDC source = whole_window ? GetWindowDC(window) : GetDC(window);
    if (BitBlt(memory, 0, 0, width, height, source, 0, 0, SRCCOPY)) {
      GdiFlush();
      const auto *first = static_cast<const std::uint32_t *>(bits);
      result.width = width;
      result.height = height;
      result.pixels.assign(first, first + static_cast<std::size_t>(width) * height);
    }
    ReleaseDC(window, source);
    SelectObject(memory, old);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  return result;
}

// The monitor window of this process (others may share the wine prefix).
HWND find_own_monitor_window() {
  for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"NNMSEWindowClass", nullptr)) != nullptr;) {
    DWORD process = 0;
    GetWindowThreadProcessId(w, &process);
    if (process == GetCurrentProcessId()) return w;
  }
  return nullptr;
}

bool shows_frame(const Capture &client) {
  const std::uint32_t frame =
      (GetRValue(kFrameColour) << 16) | (GetGValue(kFrameColour) << 8) | GetBValue(kFrameColour);
  int count = 0;
  for (std::uint32_t p : client.pixels) count += (p & 0xFFFFFF) == frame;
  return count > 100;
}

// Writes a bottom-up 24-bit BMP, rows padded to four bytes.
bool write_bmp(const Capture &image, const wchar_t *path) {
  const std::uint32_t row_bytes = (static_cast<std::uint32_t>(image.width) * 3 + 3) & ~3u;
  const std::uint32_t data_bytes = row_bytes * static_cast<std::uint32_t>(image.height);
  BITMAPFILEHEADER file{};
  BITMAPINFOHEADER header{};
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof file + sizeof header;
  file.bfSize = file.bfOffBits + data_bytes;
  header.biSize = sizeof header;
  header.biWidth = image.width;
  header.biHeight = image.height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  header.biSizeImage = data_bytes;

  std::vector<unsigned char> data(data_bytes, 0);
  for (int y = 0; y < image.height; ++y) {
    unsigned char *row = data.data() + static_cast<std::size_t>(image.height - 1 - y) * row_bytes;
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t p = image.pixels[static_cast<std::size_t>(y) * image.width + x];
      row[3 * x + 0] = p & 0xFF;          // blue
      row[3 * x + 1] = (p >> 8) & 0xFF;   // green
      row[3 * x + 2] = (p >> 16) & 0xFF;  // red
    }
  }
  FILE *out = _wfopen(path, L"wb");
  if (out == nullptr) return false;
  bool ok = std::fwrite(&file, sizeof file, 1, out) == 1 && std::fwrite(&header, sizeof header, 1, out) == 1 &&
            std::fwrite(data.data(), 1, data.size(), out) == data.size();
  if (std::fclose(out) != 0) ok = false;
  return ok;
}

// Fits sin(x) on [-pi, pi] with a 1-12-1 network, pushing each epoch's mean
// error to the monitor.
bool train_and_push(const TarveloApi &nn) {
  const int h = nn.Create();
  if (!nn.AddDense(h, 1, kHidden, NN_ACT_TANH) || !nn.AddDense(h, kHidden, 1, NN_ACT_LINEAR)) return false;
  const double pi = 3.14159265358979323846;
  double x[kSamples], t[kSamples];
  for (int i = 0; i < kSamples; ++i) {
    x[i] = -pi + 2.0 * pi * i / (kSamples - 1);
    t[i] = std::sin(x[i]);
  }
  double mse = 0.0;
  for (int epoch = 0; epoch < kEpochs; ++epoch) {
    if (!nn.TrainBatch(h, x, kSamples, 1, t, 1, kLearningRate, &mse)) return false;
    nn.MSE_Push(mse);
  }
  std::printf("mean error of epoch %d: %.6g\n", kEpochs, mse);
  nn.Free(h);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: screenshot_host OUTPUT.bmp [LIBRARY]\n");
    return 2;
  }
  char library[1024];
  if (WideCharToMultiByte(CP_UTF8, 0, argc == 3 ? argv[2] : L"Tarvelo.dll", -1, library, sizeof library, nullptr,
                          nullptr) == 0)
    return 2;
  TarveloApi nn{};
  if (!tarvelo_load(&nn, library)) {
    std::fprintf(stderr, "cannot load %s\n", library);
    return 1;
  }
  int status = 1;
  if (!train_and_push(nn)) {
    std::fprintf(stderr, "training failed\n");
  } else {
    nn.MSE_Show(1);
    HWND window = nullptr;
    // The window repaints every 50 ms; wait until a paint shows the chart.
    for (int tries = 0; tries < 250; ++tries) {
      window = find_own_monitor_window();
      if (window != nullptr && IsWindowVisible(window) && shows_frame(capture(window, false))) break;
      window = nullptr;
      Sleep(20);
    }
    if (window == nullptr) {
      std::fprintf(stderr, "the monitor window did not show the chart\n");
    } else {
      Sleep(200);  // a few more repaints, so the caption is drawn as well
      Capture image = capture(window, true);
      if (image.width == 0) image = capture(window, false);
      if (image.width == 0) {
        std::fprintf(stderr, "cannot capture the monitor window\n");
      } else if (!write_bmp(image, argv[1])) {
        std::fprintf(stderr, "cannot write %ls\n", argv[1]);
      } else {
        std::printf("wrote %ls (%d x %d)\n", argv[1], image.width, image.height);
        status = 0;
      }
    }
  }
  tarvelo_unload(&nn);
  return status;
}
