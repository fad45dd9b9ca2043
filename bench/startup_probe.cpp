// Start-up probe of the benchmark: runs a program and prints the milliseconds from its exec until its window
// shows a painted sheet of parchment (most points sampled over the sign-in card's area warm and light), then
// ends it.
//   dhv-startup-probe [--timeout-ms N] -- program [args...]
// Both the bare web-view stack (dhv-startup-bare) and the launcher's sign-in screen pass the same test, so
// the two figures are measured alike. Exit status: 0 painted, 1 timed out or the program ended first, 2
// usage.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The sign-in card's inner area on the 970 x 700 surface, and the share of its sample points that must be
// parchment.
constexpr int kLeft = 160, kTop = 200, kRight = 810, kBottom = 640, kStep = 20;
constexpr double kPainted = 0.7;

bool parchment(unsigned long pixel) {
  int r = static_cast<int>((pixel >> 16) & 0xff), g = static_cast<int>((pixel >> 8) & 0xff),
      b = static_cast<int>(pixel & 0xff);
  return r >= 110 && r <= 235 && r - b >= 25 && g >= b && g <= r;
}

// Windows are looked at before they are viewable; X errors of such a look are expected and ignored.
int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

unsigned long window_pid(Display* dpy, Window w, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long pid = 0;
  if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (type == XA_CARDINAL && format == 32 && count == 1) pid = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
  }
  return pid;
}

// The viewable top-level window of the process, or None.
Window find_window(Display* dpy, pid_t pid, Atom pid_atom) {
  Window root = DefaultRootWindow(dpy), parent = None, *children = nullptr;
  unsigned count = 0;
  Window found = None;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &count)) return None;
  for (unsigned i = 0; i < count && found == None; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
    if (a.width < kRight || a.height < kBottom) continue;
    if (window_pid(dpy, children[i], pid_atom) == static_cast<unsigned long>(pid)) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Read from the screen where the window lies, as the player sees it, whatever child windows the toolkit made.
bool painted(Display* dpy, Window w) {
  Window root = DefaultRootWindow(dpy), child = None;
  int x0 = 0, y0 = 0;
  if (!XTranslateCoordinates(dpy, w, root, 0, 0, &x0, &y0, &child)) return false;
  XImage* image =
      XGetImage(dpy, root, x0 + kLeft, y0 + kTop, kRight - kLeft, kBottom - kTop, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  int hits = 0, points = 0;
  for (int y = 0; y < kBottom - kTop; y += kStep) {
    for (int x = 0; x < kRight - kLeft; x += kStep) {
      ++points;
      if (parchment(XGetPixel(image, x, y))) ++hits;
    }
  }
  XDestroyImage(image);
  return hits >= kPainted * points;
}

}  // namespace

int main(int argc, char** argv) {
  double timeout_ms = 20000;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--timeout-ms") == 0 && i + 1 < argc) {
      timeout_ms = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: dhv-startup-probe [--timeout-ms N] -- program [args...]\n");
      return 2;
    }
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: dhv-startup-probe [--timeout-ms N] -- program [args...]\n");
    return 2;
  }
  // A display server started just before (xvfb-run) may take a moment to accept clients.
  Display* dpy = XOpenDisplay(nullptr);
  for (int tries = 0; dpy == nullptr && tries < 100; ++tries) {
    usleep(20000);
    dpy = XOpenDisplay(nullptr);
  }
  if (dpy == nullptr) {
    std::fprintf(stderr, "dhv-startup-probe: no X display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);

  double start = now_ms();
  pid_t child = fork();
  if (child == 0) {
    // Its own process group, so that the web view's processes end with it; its output is not the probe's.
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
    }
    execvp(argv[i + 1], argv + i + 1);
    _exit(127);
  }
  if (child < 0) {
    std::perror("dhv-startup-probe: fork");
    return 2;
  }

  int result = 1;
  Window window = None;
  while (now_ms() - start < timeout_ms) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "dhv-startup-probe: the program ended before painting\n");
      return 1;
    }
    if (window == None) window = find_window(dpy, child, pid_atom);
    if (window != None && painted(dpy, window)) {
      std::printf("%.1f\n", now_ms() - start);
      result = 0;
      break;
    }
    usleep(2000);
  }
  if (result != 0) std::fprintf(stderr, "dhv-startup-probe: not painted within %.0f ms\n", timeout_ms);
  // The program and whatever it started (the web view's processes) end with it.
  kill(-child, SIGTERM);
  for (int waited = 0; waited < 300 && waitpid(child, nullptr, WNOHANG) == 0; ++waited) usleep(10000);
  if (waitpid(child, nullptr, WNOHANG) == 0) {
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  XCloseDisplay(dpy);
  return result;
}
