// Presses keys through the XTEST extension and reports when each key went down, so a benchmark
// can time what follows from the moment of the key press itself. One key per line on standard
// input, as "[shift+]KEYSYM" (for example "shift+1"); for each, one line on standard output:
// "down EPOCH_MS" (microsecond precision), or "error TEXT".
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

double epoch_ms() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000.0;
}

}  // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::cerr << "xkeys: cannot open the display\n";
        return 1;
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        std::cerr << "xkeys: the X server has no XTEST extension\n";
        return 1;
    }
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    for (std::string line; std::getline(std::cin, line);) {
        bool shifted = false;
        std::string name = line;
        if (name.rfind("shift+", 0) == 0) {
            shifted = true;
            name = name.substr(6);
        }
        KeySym sym = XStringToKeysym(name.c_str());
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
        if (code == 0) {
            std::printf("error unknown key %s\n", line.c_str());
            std::fflush(stdout);
            continue;
        }
        if (shifted) {
            XTestFakeKeyEvent(display, shift, True, CurrentTime);
            XSync(display, False);
        }
        const double down = epoch_ms();
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XFlush(display);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
        XSync(display, False);
        std::printf("down %.3f\n", down);
        std::fflush(stdout);
    }
    XCloseDisplay(display);
    return 0;
}
