// Xvfb lifecycle, screen captures and window queries for the splash tests.
#include "support/splash_xserver.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/splash_png.h"

extern char** environ;

namespace {

// Counts trailing zero bits: mask 0xF800 gives 11. A zero mask gives 0.
int ShiftOf(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// Scales a channel of `bits` bits to 8 bits the way a screen shows it.
uint32_t Channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  // For a 5-bit red mask 0xF800, field value 31 gives 31*255/31 = 255, and field 16 gives
  // 16*255/31 = 131.
  unsigned long value = (pixel & mask) >> ShiftOf(mask);
  unsigned long max = mask >> ShiftOf(mask);
  return static_cast<uint32_t>(value * 255 / max);
}

// Starts a program with the test's environment; its standard error is discarded.
pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd) {
  std::vector<char*> args;
  for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  // Standard error goes to /dev/null in the child, so Xvfb and tool messages do not mix into the
  // test output.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp searches PATH, so argv[0] can be a bare program name such as Xvfb.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

XvfbServer StartXvfb(int depth) {
  XvfbServer server;
  int ready[2];
  if (pipe(ready) != 0) return server;
  // Only the read end is close-on-exec. The write end must stay open in Xvfb, which writes the
  // display number to it.
  fcntl(ready[0], F_SETFD, FD_CLOEXEC);
  std::string screen = "1024x768x" + std::to_string(depth);
  // Xvfb picks a free display number and writes it to the descriptor once it accepts
  // connections.
  server.pid = Spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", screen, "-nolisten", "tcp"},
                     -1);
  // The parent drops its write end right after spawning, so read returns end of file if Xvfb exits
  // without writing.
  close(ready[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.pid > 0 && number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    struct pollfd wait = {ready[0], POLLIN, 0};
    // A 200 ms poll timeout lets the loop recheck the deadline instead of blocking in read.
    if (poll(&wait, 1, 200) <= 0) continue;
    char block[32];
    ssize_t got = read(ready[0], block, sizeof block);
    if (got <= 0) break;
    number.append(block, static_cast<size_t>(got));
  }
  close(ready[0]);
  // Without a full line the server counts as failed: it is stopped and returned with pid -1 and no
  // display.
  if (number.find('\n') == std::string::npos) {
    StopXvfb(server);
    return server;
  }
  // Xvfb writes a number and a newline, for example "5\n", which becomes display ":5".
  server.display = ":" + number.substr(0, number.find('\n'));
  return server;
}

void StopXvfb(XvfbServer& server) {
  if (server.pid > 0) {
    // A blocking waitpid after SIGTERM reaps the server, so no zombie is left between tests.
    kill(server.pid, SIGTERM);
    int status = 0;
    waitpid(server.pid, &status, 0);
  }
  server.pid = -1;
}

std::vector<unsigned long> CaptureRawPixels(const std::string& display, int x, int y, int width, int height) {
  std::vector<unsigned long> pixels;
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return pixels;
  // AllPlanes with ZPixmap returns whole pixel values rather than a single bit plane.
  XImage* image = XGetImage(connection, DefaultRootWindow(connection), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image != nullptr) {
    for (int py = 0; py < height; ++py) {
      // Pixels are pushed row by row, so index = row * width + column, as Screenshot::At expects.
      for (int px = 0; px < width; ++px) pixels.push_back(XGetPixel(image, px, py));
    }
    XDestroyImage(image);
  }
  XCloseDisplay(connection);
  return pixels;
}

Screenshot CaptureScreen(const std::string& display, int x, int y, int width, int height) {
  Screenshot shot;
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return shot;
  Visual* visual = DefaultVisual(connection, DefaultScreen(connection));
  unsigned long redMask = visual->red_mask;
  unsigned long greenMask = visual->green_mask;
  unsigned long blueMask = visual->blue_mask;
  // The masks are copied before closing, because the visual belongs to this connection.
  XCloseDisplay(connection);
  std::vector<unsigned long> raw = CaptureRawPixels(display, x, y, width, height);
  // A failed or partial capture leaves the screenshot zero-sized with no pixels.
  if (raw.size() != static_cast<size_t>(width) * height) return shot;
  shot.x = x;
  shot.y = y;
  shot.width = width;
  shot.height = height;
  for (unsigned long pixel : raw) {
    shot.rgb.push_back(Channel(pixel, redMask) << 16 | Channel(pixel, greenMask) << 8 | Channel(pixel, blueMask));
  }
  return shot;
}

bool SaveScreenshotPng(const std::string& path, const Screenshot& shot) {
  std::vector<uint32_t> pixels;
  // Each 0xRRGGBB value is shifted into 0xRRGGBBAA with full alpha, so 0x123456 becomes
  // 0x123456FF.
  for (uint32_t rgb : shot.rgb) pixels.push_back(rgb << 8 | 0xFF);
  return WriteTestPng(path, RgbaPng(static_cast<uint32_t>(shot.width), static_cast<uint32_t>(shot.height), pixels));
}

std::string RunTool(const std::vector<std::string>& argv) {
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return "";
  pid_t pid = Spawn(argv, output[1]);
  // Closing the parent's copy of the write end lets the read loop end when the tool exits.
  close(output[1]);
  std::string text;
  char block[4096];
  ssize_t got;
  while ((got = read(output[0], block, sizeof block)) > 0) text.append(block, static_cast<size_t>(got));
  close(output[0]);
  if (pid > 0) {
    int status = 0;
    // The child is reaped only after its output is drained, so a tool that writes more than the
    // pipe holds cannot deadlock.
    waitpid(pid, &status, 0);
  }
  return text;
}

std::string DescribeWindow(const std::string& display, unsigned long window) {
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return "no display";
  XWindowAttributes attributes;
  std::string text = "no window";
  // The text reads width x height + x + y, then the map state. Any state other than IsViewable,
  // including a window that is mapped under an unmapped parent, reads "unmapped".
  if (XGetWindowAttributes(connection, window, &attributes) != 0) {
    text = std::to_string(attributes.width) + "x" + std::to_string(attributes.height) + "+" +
           std::to_string(attributes.x) + "+" + std::to_string(attributes.y) +
           (attributes.map_state == IsViewable ? " mapped" : " unmapped");
  }
  XCloseDisplay(connection);
  return text;
}
