// Pictures of the windows for the documentation, taken from inside the
// program: scripts/screenshots runs it under Xvfb with FK_SCREENSHOT_DIR set.
#pragma once

#include <QString>

class MainWindow;

// Shows each tab of `main_window` and then its settings dialog, saves them as PNG files
// into `dir` (odeslat-soubor, odeslat-text, test-pripojeni, nastaveni) and closes
// the main window. Call once the event loop runs; returns false when a file could not be written.
bool TakeScreenshots(MainWindow& main_window, const QString& dir);
