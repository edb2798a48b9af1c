// The app's one window: a GTK window hosting a WebKit view that shows the
// embedded page from the app's own URI scheme, with the page's commands
// reaching the command dispatcher as requests to the same scheme.

#ifndef TARNWICK_APP_WINDOW_H_
#define TARNWICK_APP_WINDOW_H_

#include <span>
#include <string>
#include <tl/expected.hpp>

#include "desktop/app/assets.h"
#include "desktop/app/commands.h"

namespace tarnwick_app {

// The scheme and origin the page is served from.
inline constexpr const char* kAppScheme = "tarnwick";
inline constexpr const char* kAppPageUri = "tarnwick://app/index.html";
// The page posts each command's JSON text {"cmd":...,"args":...} to this
// path of its origin; the answer is the dispatcher's JSON text. Commands
// travel as requests rather than script messages so that the window's
// process needs no script engine of its own.
inline constexpr const char* kCommandPath = "/shell";

// The content-security policy of every page the window loads.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src tarnwick://app/shell";

// What the window does to keep its memory small: it runs all day in the
// background. On in the shipped app; the measuring tool (tools/measure_app.py)
// can run the app with a setting off to show what it buys. Turning off unused
// page features (media, WebGL, storage, the back-forward cache), the system
// allocator and no compositing were measured the same way and bought nothing.
struct WindowMemory {
  // JavaScript interpreted only: the page's script is small and mostly idle,
  // so compiled code would cost memory and buy nothing. Its garbage is also
  // marked on one thread, without a helper thread per core.
  bool no_jit = true;
  // The page's pictures reach the window through shared memory, as drawing
  // without the GPU needs anyway: the DMA-BUF path would set up a GL display
  // in the window's process (Mesa and its rasteriser's threads) that draws
  // nothing here.
  bool no_dmabuf = true;
  // The web process gives back what it no longer uses: each view leaves
  // garbage in the script's heap and freed blocks in the allocator, which
  // WebKit otherwise keeps until the machine runs short of memory.
  bool release_unused = true;
};

struct AppOptions {
  // Start with the window hidden; the page loads and runs all the same.
  bool background = false;
  std::span<const EmbeddedAsset> assets;
  // The services of the page's commands; the window provides `window`.
  CommandServices services;
  WindowMemory memory;
};

// True when the arguments (program path first) hold exactly "--background".
bool wants_background(int argc, const char* const* argv);

// Opens the display, builds the window and runs the event loop until the
// process is ended; fails with a text when the app cannot start. `program`
// (argv[0]) is the only argument GTK sees, and GTK loads no module that the
// desktop's settings name. The page has no web inspector.
tl::expected<int, std::string> run_app(char* program, AppOptions options);

// The program's entry: first makes the process non-dumpable, then runs the
// app; on a failure to start it prints "error starting the app: " and the
// text to standard error and returns 1. The program must have started anew
// with the kept environment already (platform/app_environment.h): a process
// that runs a new program is dumpable again.
int app_main(int argc, char** argv, AppOptions options);

}  // namespace tarnwick_app

#endif  // TARNWICK_APP_WINDOW_H_
