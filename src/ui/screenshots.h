// Pictures of the windows for the documentation, taken from inside the
// program: scripts/screenshots runs it under Xvfb with FK_SCREENSHOT_DIR set.
#pragma once

#include <QString>

class TForm1;

// Shows each tab of `form1` and then its settings dialog, saves them as PNG files
// into `dir` (odeslat-soubor, odeslat-text, test-pripojeni, nastaveni) and closes
// the main window. Call once the event loop runs; returns false when a file could not be written.
bool TakeScreenshots(TForm1& form1, const QString& dir);
