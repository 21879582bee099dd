// The device manager. With a display it shows its windows with GTK; without
// one they run headless. PELLORAN_SCREENSHOT=<file.png> makes a run save a
// picture of the main window once the first device read has ended, and end.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Kestrune/AppStart.h"
#include "Kestrune/DlgUpg.h"
#include "Kestrune/ui/gtk/GtkBackend.h"

int main() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0')) {
        if (auto backend = DuiLib::GtkBackend::Create())
            DuiLib::InstallBackend(backend);
    }
    const char* shot = std::getenv("PELLORAN_SCREENSHOT");
    const std::string screenshot = shot != nullptr ? shot : "";
    return kestrune::RunPelloran([&screenshot](kestrune::DlgUpg& window) {
        if (screenshot.empty())
            return;
        window.setReadEndedHook([&window, screenshot] {
            const bool saved = DuiLib::CurrentBackend().SaveScreenshot(&window, screenshot);
            std::printf(saved ? "Pelloran: main window saved to %s\n" : "Pelloran: could not save %s\n",
                        screenshot.c_str());
            std::fflush(stdout);
            window.Close(0);
        });
    });
}
