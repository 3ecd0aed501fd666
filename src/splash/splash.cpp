// The X11 splash window: a back-buffered image with an 18-pixel progress bar below it.
#include "splash/splash.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "splash/bar_images.h"
#include "splash/splash_internal.h"
#include "util/exit.h"

namespace splash {
namespace {

// Progress value for a hidden bar; setProgress turns anything below it into 0, so -150 becomes 0
// while -100 itself stays hidden.
constexpr int kHiddenBar = -100;
constexpr int kIndefinite = -1;
constexpr int kWindowX = 200;
constexpr int kWindowY = 200;
constexpr int kDefaultImageSize = 100;
// 30,000,000 ns is 30 ms between animation frames, about 33 redraws a second.
constexpr long kFrameIntervalNs = 30000000;
// Only the first ten X errors are printed; later ones are still counted.
constexpr int kReportedXErrors = 10;

// The process-wide splash state. `display` is written once by init on the main
// thread, after everything else init sets up; the fields below `lock` that drawing
// reads (progress, counter, sizes, back buffer, image) change only under `lock`.
struct SplashState {
  // Non-null only once init has finished, so every public call tests it before touching the rest
  // of the state.
  std::atomic<Display*> display{nullptr};  // none until init opened one
  std::mutex lock;                         // the splash lock; not recursive
  int screen = 0;                          // default screen number
  Visual* visual = nullptr;                // root visual of that screen
  int depth = 0;                           // root depth
  Colormap colormap = 0;                   // default colormap
  unsigned long white = 0;                 // white pixel
  Window window = 0;                       // the splash window, created unmapped by init
  GC gc = nullptr;                         // the one graphics context used for drawing
  XImage* progressImage = nullptr;         // filled part of the bar
  XImage* indefiniteImage = nullptr;       // stripes of the indefinite bar
  XImage* trackImage = nullptr;            // empty part of the bar
  int indefiniteCycle = 10;                // width of one stripe period
  unsigned long frameColour = 0;           // "#D2D2D2" in the default colormap
  Pixmap backBuffer = 0;                   // window-sized drawing surface, 0 before configureSplash
  XImage* image = nullptr;                 // the decoded PNG, or none
  int imageWidth = kDefaultImageSize;      // written by the PNG loader
  int imageHeight = kDefaultImageSize;
  int progress = 0;                        // -100 hidden, -1 indefinite, 0..100 percent
  // With a cycle of 10 it runs 1, 2, …, 10, then back to 0, so it has eleven states.
  int counter = 0;                         // indefinite animation step, 0..10
  bool threadsStarted = false;             // the event and animation threads run
};

// Never released: the splash threads may still draw while the process exits.
SplashState& State() {
  // The state is created on first use and is never deleted.
  static SplashState* const state = new SplashState();
  return *state;
}

// Margin around the image; set while the dynamic properties are read.
std::atomic<int> gSplashBuffer{0};
std::atomic<int> gXErrors{0};

int ReportXError(Display*, XErrorEvent* event) {
  // A failed drawing request must not end the launcher; report the first few.
  if (gXErrors.fetch_add(1) < kReportedXErrors) {
    std::printf("[Splash] X error %d on request %d\n", event->error_code, event->request_code);
  }
  return 0;
}

int LoseDisplay(Display*) {
  // There is no way to continue on a broken connection, so the process ends with status 1.
  std::printf("[Splash] Lost the connection to the display\n");
  ExitProcess(1);
}

const char* DisplayName() {
  // Used only for log lines; an unset DISPLAY shows as "(null)".
  const char* name = std::getenv("DISPLAY");
  return name != nullptr ? name : "(null)";
}

XImage* CreateBarImage(Display* display, Visual* visual, int depth, const BarImage& bar) {
  XImage* image = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                               static_cast<unsigned>(bar.width), kBarHeight, 32, 0);
  if (image == nullptr) return nullptr;
  // The pixel data is calloc'd so that XDestroyImage can free it together with the image;
  // bytes_per_line was computed by XCreateImage with 32-bit row padding.
  image->data = static_cast<char*>(std::calloc(kBarHeight, static_cast<size_t>(image->bytes_per_line)));
  if (image->data == nullptr) {
    XDestroyImage(image);
    return nullptr;
  }
  for (int y = 0; y < kBarHeight; ++y) {
    for (int x = 0; x < bar.width; ++x) {
      // Each tile pixel is converted for the screen depth; at depths other than 16, 24 and 32
      // every pixel becomes 0.
      XPutPixel(image, x, y, PixelForDepth(BarColour(bar, x, y), depth));
    }
  }
  return image;
}

// Caller holds the lock.
void ReplaceBackBuffer(SplashState& s, Display* display, int width, int height) {
  // The old pixmap is freed before a new one of the window's new size takes its place.
  if (s.backBuffer != 0) XFreePixmap(display, s.backBuffer);
  s.backBuffer = XCreatePixmap(display, s.window, static_cast<unsigned>(width),
                               static_cast<unsigned>(height), static_cast<unsigned>(s.depth));
}

// Caller holds the lock.
void ResizeWindow(SplashState& s, Display* display, int width, int height) {
  XResizeWindow(display, s.window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  ReplaceBackBuffer(s, display, width, height);
}

void PutTile(Display* display, SplashState& s, XImage* tile, int srcX, int x, int y, int width) {
  if (tile == nullptr || width <= 0) return;
  XPutImage(display, s.backBuffer, s.gc, tile, srcX, 0, x, y, static_cast<unsigned>(width), kBarHeight);
}

// Tiles are laid every 3 pixels, so each covers the previous one's right edge column.
void DrawPercentBar(Display* display, SplashState& s, int width, int top) {
  // Integer percentage, truncated: a width of 250 at 33% gives 8250 / 100 = 82 filled pixels.
  int fill = s.progress == 100 ? width : width * s.progress / 100;
  for (int x = 0; x < fill; x += 3) {
    PutTile(display, s, s.progressImage, 0, x, top, std::min(4, width - x));
  }
  if (s.progress == 100) return;
  // The track starts where the fill ends. For a width of 300 at 50%, fill tiles go at 0, 3, …, 147
  // (the last covers 147..150), and track tiles go at 150, 153, …, 297; the last track tile is
  // clipped to 3 pixels, and the one at 150 covers the fill's overlap column.
  for (int x = width * s.progress / 100; x < width; x += 3) {
    PutTile(display, s, s.trackImage, 0, x, top, std::min(4, width - x));
  }
}

void DrawIndefiniteBar(Display* display, SplashState& s, int width, int top) {
  // Each draw in indefinite mode advances the step, whether it comes from the animation thread, an
  // Expose or setProgress.
  s.counter = s.counter + 1 > s.indefiniteCycle ? 0 : s.counter + 1;
  int cycle = s.indefiniteCycle;
  // The first tile starts at counter - cycle, at or left of 0, and is drawn from its column -x
  // with width counter. For counter 3: source columns 7..9 go to x 0..2, then full tiles go at 3,
  // 13, …. At counter 0 that first width is 0 and PutTile skips it. The stripes move one pixel
  // right per step.
  for (int x = s.counter - cycle; x < width; x += cycle) {
    if (x < 0) {
      PutTile(display, s, s.indefiniteImage, -x, 0, top, x + cycle);
    } else {
      PutTile(display, s, s.indefiniteImage, 0, x, top, std::min(cycle, width - x));
    }
  }
}

void* EventLoop(void*) {
  // The display is read once; init stored it before any thread could be started.
  Display* display = State().display.load();
  XEvent event;
  for (;;) {
    XNextEvent(display, &event);
    if (event.type == Expose) drawSplash();
    // DestroyNotify arrives because init selected StructureNotifyMask; it ends this thread.
    if (event.type == DestroyNotify) return nullptr;
  }
}

void* AnimationLoop(void*) {
  const struct timespec interval = {0, kFrameIntervalNs};
  for (;;) {
    // Redraws every frame in every mode; only the indefinite bar changes between frames.
    drawSplash();
    nanosleep(&interval, nullptr);
  }
  return nullptr;
}

bool StartDetached(void* (*body)(void*)) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, body, nullptr) != 0) return false;
  // Detached, so the thread is never joined and releases its resources when it ends.
  pthread_detach(thread);
  return true;
}

}  // namespace

// Read on every resize and draw, so a new margin takes effect from the next call.
void SetSplashBuffer(int pixels) { gSplashBuffer.store(pixels); }

void init() {
  SplashState& s = State();
  const char* name = DisplayName();
  std::printf("[Splash] init()\n");
  // A second init keeps the existing connection.
  if (s.display.load() != nullptr) return;
  std::printf("[Splash] Connecting to display %s\n", name);
  // XInitThreads comes before XOpenDisplay because the splash threads share this connection.
  if (XInitThreads() == 0) std::printf("Warning: XInitThread failed!\n");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fflush(stdout);
    std::fprintf(stderr, "[Splash] Can't open display %s\n", name);
    return;
  }
  std::printf("[Splash] Initialising X connection...\n");
  XSetErrorHandler(ReportXError);
  XSetIOErrorHandler(LoseDisplay);

  // All fields are filled under the lock, and the display is published last, so a thread that sees
  // a non-null display finds them set.
  std::lock_guard<std::mutex> guard(s.lock);
  s.screen = DefaultScreen(display);
  s.visual = DefaultVisual(display, s.screen);
  s.depth = DefaultDepth(display, s.screen);
  s.colormap = DefaultColormap(display, s.screen);
  s.white = WhitePixel(display, s.screen);
  // Opens at the default 100 x 100 with a white border and background; configureSplash resizes it.
  s.window = XCreateSimpleWindow(display, RootWindow(display, s.screen), kWindowX, kWindowY,
                                 static_cast<unsigned>(s.imageWidth), static_cast<unsigned>(s.imageHeight),
                                 0, s.white, s.white);
  XSelectInput(display, s.window, ExposureMask | StructureNotifyMask);

  // Marks the window as a splash screen for window managers that follow the _NET_WM_WINDOW_TYPE
  // convention.
  Atom windowType = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  Atom splashType = XInternAtom(display, "_NET_WM_WINDOW_TYPE_SPLASH", False);
  XChangeProperty(display, s.window, windowType, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&splashType), 1);
  s.gc = XCreateGC(display, s.window, 0, nullptr);

  // A failed tile is only logged; PutTile skips null tiles.
  s.progressImage = CreateBarImage(display, s.visual, s.depth, ProgressBarImage());
  if (s.progressImage == nullptr) std::printf("[Splash] Failed to create XImage for progressImage\n");
  s.indefiniteImage = CreateBarImage(display, s.visual, s.depth, IndefiniteBarImage());
  // The stripe period comes from the tile's declared width even if its image could not be made.
  s.indefiniteCycle = IndefiniteBarImage().width;
  if (s.indefiniteImage == nullptr) {
    std::printf("[Splash] Failed to create XImage for progressIndefiniteImage\n");
  }
  s.trackImage = CreateBarImage(display, s.visual, s.depth, TrackBarImage());
  if (s.trackImage == nullptr) std::printf("[Splash] Failed to create XImage for trackImage\n");

  // The frame colour is allocated from screen 0's colormap; if parsing or allocation fails,
  // frameColour keeps 0.
  Colormap screenZeroColormap = DefaultColormap(display, 0);
  XColor frame;
  if (XParseColor(display, screenZeroColormap, "#D2D2D2", &frame) != 0 &&
      XAllocColor(display, screenZeroColormap, &frame) != 0) {
    s.frameColour = frame.pixel;
  }
  s.display.store(display);
}

void configureSplash(const std::string& pngPath) {
  SplashState& s = State();
  std::printf("[Splash] configureSplash with URL %s\n", pngPath.c_str());
  Display* display = s.display.load();
  if (display == nullptr) {
    std::printf("[Splash] No active display.\n");
    return;
  }
  unsigned width = 0;
  unsigned height = 0;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    PngTarget target{display, s.visual, s.depth};
    // The loader writes the header size into the state before decoding, so the size updates even
    // when decoding later fails and the image is null.
    XImage* image = LoadPngImage(pngPath, target, &s.imageWidth, &s.imageHeight);
    // Any previous image is freed, and the new result, possibly null, replaces it.
    if (s.image != nullptr) XDestroyImage(s.image);
    s.image = image;
    int margin = gSplashBuffer.load();
    // The window is sized without the bar rows. For example, a 400 x 300 image with a margin of 5
    // gives 410 x 310.
    ResizeWindow(s, display, s.imageWidth + 2 * margin, s.imageHeight + 2 * margin);
    width = static_cast<unsigned>(s.imageWidth);
    height = static_cast<unsigned>(s.imageHeight);
  }
  std::printf("[Splash] Got image of size: %u x %u\n", width, height);
  // Called after the lock is released because setProgress takes the non-recursive lock itself; it
  // hides the bar unless the bar is already hidden, in which case it returns at once.
  setProgress(kHiddenBar);
}

void showSplash() {
  SplashState& s = State();
  std::printf("[Splash] showSplash()\n");
  Display* display = s.display.load();
  if (display == nullptr) return;
  // The window is mapped on every call, but the threads are started only on the first.
  XMapWindow(display, s.window);
  XFlush(display);
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    first = !s.threadsStarted;
    // The flag is set under the lock before the threads are created, so concurrent callers start
    // them once. It stays set even if creation fails.
    s.threadsStarted = true;
  }
  if (!first) return;
  std::printf("[Splash] Creating splash thread\n");
  std::fflush(stdout);
  // If the event thread cannot be started, the animation thread is not attempted.
  if (!StartDetached(EventLoop) || !StartDetached(AnimationLoop)) {
    std::printf("[Splash] Could not start the splash threads\n");
  }
}

void hideSplash() {
  SplashState& s = State();
  std::printf("[Splash] hideSplash()\n");
  Display* display = s.display.load();
  if (display == nullptr) return;
  XUnmapWindow(display, s.window);
  XFlush(display);
}

void setProgress(int value) {
  if (value < kHiddenBar) value = 0;
  // Values above 100 become 100.
  if (value > 100) value = 100;
  SplashState& s = State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // An unchanged value returns without a redraw.
    if (value == s.progress) return;
    Display* display = s.display.load();
    if (display == nullptr) return;
    // Only leaving the hidden state grows the window by the 18 bar rows.
    if (s.progress == kHiddenBar) {
      int margin = gSplashBuffer.load();
      ResizeWindow(s, display, s.imageWidth + 2 * margin, kBarHeight + s.imageHeight + 2 * margin);
    }
    s.progress = value;
  }
  // Drawn after the lock is released, since drawSplash locks it again.
  drawSplash();
}

void drawSplash() {
  SplashState& s = State();
  Display* display = s.display.load();
  if (display == nullptr) return;
  std::lock_guard<std::mutex> guard(s.lock);
  // The back buffer first exists after configureSplash resizes the window.
  if (s.backBuffer == 0) return;  // nothing to draw on before configureSplash
  int margin = gSplashBuffer.load();
  int width = s.imageWidth + 2 * margin;
  int height = kBarHeight + s.imageHeight + 2 * margin;

  XSetForeground(display, s.gc, s.white);
  XFillRectangle(display, s.backBuffer, s.gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (s.image != nullptr) {
    XPutImage(display, s.backBuffer, s.gc, s.image, 0, 0, margin, margin,
              static_cast<unsigned>(s.imageWidth), static_cast<unsigned>(s.imageHeight));
  }
  XSetForeground(display, s.gc, s.frameColour);
  // When hidden, the frame outlines only the image area. With a 410-pixel width and a 328-pixel
  // height, it is drawn 409 by 309, covering rows 0 to 309; XDrawRectangle spans size + 1 pixels.
  int frameHeight = s.progress == kHiddenBar ? height - 19 : height - 1;
  XDrawRectangle(display, s.backBuffer, s.gc, 0, 0, static_cast<unsigned>(width - 1),
                 static_cast<unsigned>(frameHeight));

  // The bar always takes the last 18 rows, below the bottom margin.
  int top = height - kBarHeight;
  if (s.progress >= 0) DrawPercentBar(display, s, width, top);
  if (s.progress == kIndefinite) DrawIndefiniteBar(display, s, width, top);

  // The finished frame goes to the window in one copy, so no partly drawn state is shown.
  XCopyArea(display, s.backBuffer, s.window, s.gc, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height), 0, 0);
  XFlush(display);
}

SplashSnapshot TakeSnapshot() {
  SplashState& s = State();
  // Read under the lock so that all fields come from the same moment.
  std::lock_guard<std::mutex> guard(s.lock);
  SplashSnapshot snapshot;
  snapshot.display = s.display.load();
  snapshot.hasDisplay = snapshot.display != nullptr;
  snapshot.window = s.window;
  snapshot.progress = s.progress;
  snapshot.animationCounter = s.counter;
  snapshot.imageWidth = s.imageWidth;
  snapshot.imageHeight = s.imageHeight;
  snapshot.hasImage = s.image != nullptr;
  snapshot.threadsStarted = s.threadsStarted;
  return snapshot;
}

}  // namespace splash
