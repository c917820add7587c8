// Asks an X window to close the way a window manager's close button does:
// the WM_DELETE_WINDOW message of the WM_PROTOCOLS client message. The
// virtual display of the proof runs has no window manager of its own.
//   wm_close WINDOW_ID     (decimal, as xdotool prints it)
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wm_close WINDOW_ID\n");
    return 64;
  }
  char* end = nullptr;
  unsigned long id = std::strtoul(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || id == 0) {
    std::fprintf(stderr, "wm_close: not a window id: %s\n", argv[1]);
    return 64;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "wm_close: no display\n");
    return 1;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<Window>(id);
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status sent = XSendEvent(dpy, static_cast<Window>(id), False, NoEventMask, &ev);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return sent ? 0 : 1;
}
