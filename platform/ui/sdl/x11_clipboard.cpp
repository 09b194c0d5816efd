#include "platform/ui/sdl/x11_clipboard.h"

#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace korvik::ui::sdl {

namespace {

using Clock = std::chrono::steady_clock;
// An owner that trickles its text is given up on after this, however it keeps sending.
constexpr std::chrono::seconds kWhole{30};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

const char* atom_name(XSelection selection) {
  return selection == XSelection::Primary ? "PRIMARY" : "CLIPBOARD";
}

std::unexpected<ClipboardError> unreadable(std::string detail) {
  return std::unexpected(ClipboardError{ClipboardError::Kind::Unreadable, std::move(detail)});
}

class SelectionRead {
 public:
  SelectionRead(Display* display, XSelection selection, std::size_t limit,
                std::chrono::milliseconds quiet)
      : d_(display), limit_(limit), quiet_(quiet), end_(Clock::now() + kWhole) {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    // Chosen before the request, so no piece of an INCR transfer is missed.
    XSelectInput(d_, window_, PropertyChangeMask);
    clipboard_ = XInternAtom(d_, atom_name(selection), False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    incr_ = XInternAtom(d_, "INCR", False);
    property_ = XInternAtom(d_, "KORVIK_SELECTION", False);
  }
  ~SelectionRead() { XDestroyWindow(d_, window_); }

  ClipboardRead run() {
    if (XGetSelectionOwner(d_, clipboard_) == None) return std::optional<std::string>{};
    for (Atom target : {utf8_, XA_STRING}) {
      XConvertSelection(d_, clipboard_, target, property_, window_, CurrentTime);
      XFlush(d_);
      XEvent e;
      if (!next_event(e, [&](const XEvent& ev) {
            return ev.type == SelectionNotify && ev.xselection.requestor == window_;
          }))
        return unreadable("the clipboard's owner did not answer");
      if (e.xselection.property == None) continue;  // no text of this form
      return read_property();
    }
    return std::optional<std::string>{};
  }

 private:
  // Waits for an event that `wanted` takes, while the owner keeps sending within `quiet`.
  template <typename F>
  bool next_event(XEvent& e, F wanted) {
    const auto deadline = std::min(Clock::now() + quiet_, end_);
    for (;;) {
      while (XPending(d_) > 0) {
        XNextEvent(d_, &e);
        if (wanted(e)) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return false;
    }
  }

  struct Piece {
    Atom type = None;
    int format = 0;
    std::string bytes;
  };
  // The property's whole value, deleted once read (which asks an INCR owner for more).
  std::optional<Piece> take_property() {
    Piece piece;
    long offset = 0;
    for (;;) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      // In 32-bit units; a value comes over in parts of at most this many.
      constexpr long kPart = 1 << 20;
      if (XGetWindowProperty(d_, window_, property_, offset, kPart, False, AnyPropertyType, &type,
                             &format, &count, &after, &data) != Success)
        return std::nullopt;
      std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
      piece.type = type, piece.format = format;
      if (type == None) break;
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      const std::size_t n = count * unit;
      if (piece.bytes.size() + n > limit_ + 1) {
        too_large_ = true;
        break;
      }
      if (data) piece.bytes.append(reinterpret_cast<const char*>(data), n);
      if (after == 0) break;
      offset += static_cast<long>(n / 4);
    }
    XDeleteProperty(d_, window_, property_);
    XFlush(d_);
    return piece;
  }

  ClipboardRead read_property() {
    auto first = take_property();
    if (!first) return unreadable("the clipboard's text could not be read");
    if (too_large_ || first->bytes.size() > limit_) return too_large();
    if (first->type != incr_) return std::optional<std::string>(std::move(first->bytes));
    // INCR: the owner sends the text in pieces, each after the last was deleted, and ends
    // with an empty one.
    std::string text;
    for (;;) {
      XEvent e;
      if (!next_event(e, [&](const XEvent& ev) {
            return ev.type == PropertyNotify && ev.xproperty.window == window_ &&
                   ev.xproperty.atom == property_ && ev.xproperty.state == PropertyNewValue;
          }))
        return unreadable("the clipboard's owner stopped sending");
      auto piece = take_property();
      if (!piece) return unreadable("a piece of the clipboard's text could not be read");
      if (piece->bytes.empty()) return std::optional<std::string>(std::move(text));
      if (too_large_ || text.size() + piece->bytes.size() > limit_) return too_large();
      text += piece->bytes;
    }
  }

  std::unexpected<ClipboardError> too_large() const {
    return std::unexpected(ClipboardError{ClipboardError::Kind::TooLarge,
                                          "more than " + std::to_string(limit_) + " bytes"});
  }

  Display* d_;
  std::size_t limit_;
  std::chrono::milliseconds quiet_;
  Clock::time_point end_;
  ::Window window_ = None;
  Atom clipboard_ = None, utf8_ = None, incr_ = None, property_ = None;
  bool too_large_ = false;
};

}  // namespace

ClipboardRead read_x11_clipboard(std::size_t limit, std::chrono::milliseconds quiet,
                                 XSelection selection) {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return unreadable("the X display could not be opened");
  return SelectionRead(display.get(), selection, limit, quiet).run();
}

bool sdl_owns_x11_clipboard(SDL_Window* window, XSelection selection) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
    return false;
  Display* d = info.info.x11.display;
  const ::Window owner = XGetSelectionOwner(d, XInternAtom(d, atom_name(selection), False));
  // SDL owns it through a window of its own connection. The ids one client creates
  // differ only in its resource bits, 18 at the least (a server of 2048 clients).
  return owner != None && ((owner ^ info.info.x11.window) >> 18) == 0;
}

}  // namespace korvik::ui::sdl
