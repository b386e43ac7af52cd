// The settings dialog: every field of Settings in an editable control.
// OK checks every field, then applies the edits and reopens the UDP endpoint;
// Cancel (or Esc) drops them; Default puts the built-in values into the fields
// only. config.cfg is written only when the program ends.
#pragma once

#include <QDialog>

#include "common/settings.h"
class Application;

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;

inline constexpr int kSettingsDialogDesignWidthPx = 566;
inline constexpr int kSettingsDialogDesignHeightPx = 390;

// A dialog to assistive tools and the window manager, though never modal.
class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    // Creates the dialog hidden and runs Initialize. `app` (the main window's,
    // with its settings) must outlive it. Non-modal, above `parent`.
    explicit SettingsDialog(Application& app, QWidget* parent = nullptr);

public slots:
    // At creation: expands the tree, then SettingsToControls.
    void Initialize();
    // Shows the page of the selected tree node; nothing without a selection.
    void onPageTreeClicked();
    // OK: converts every field first; a text that is not an integer, a port
    // outside 1 to 65535, or a new port, target or mode while a file transfer
    // runs is shown and nothing changes (settings, endpoint, the dialog stays open). Otherwise
    // the application closes its socket, the settings are written, the dialog
    // hides, and the socket opens again with them.
    void onOkClicked();
    // Cancel: SettingsToControls, then hide.
    void onCancelClicked();
    // Default: the built-in values into the fields; OK applies them, Cancel drops them.
    void onDefaultClicked();
    // Esc: what Cancel does.
    void reject() override;

signals:
    // OK has applied the settings (the socket is open again, or its failure is about to be shown).
    void settingsApplied();

public:
    // Settings into the controls.
    void SettingsToControls();
    // Controls into Settings, all or nothing. Returns false, after showing
    // "'<text>' není platné celé číslo." for the first number it cannot convert,
    // with every setting as it was.
    bool ControlsToSettings();

protected:
    // The close box only hides the dialog; its edits stay in the controls.
    void closeEvent(QCloseEvent* event) override;

private:
    // The controls' values into `into`, row by row of the setting table; false
    // (after the message) when a number does not convert or a port is out of range.
    bool ReadForm(Settings& into);
    void ShowInForm(const Settings& s);
    // The control a row of the setting table names; a missing one stops the program (a wrong row).
    template <typename T>
    T* Control(const char* name) const;
    QWidget* BuildPage(const char* name, const QString& heading);
    void FixWindowSize();

    Application& app_;
    Settings& settings_;

    QTreeWidget* page_tree_ = nullptr;
    QTabWidget* settings_pages_ = nullptr;
    QRadioButton* plain_udp_radio_ = nullptr;
    QRadioButton* reliable_radio_ = nullptr;
    QLineEdit* target_ip_edit_ = nullptr;
    QComboBox* port_combo_ = nullptr;
    QComboBox* packet_delay_combo_ = nullptr;
    QComboBox* packet_length_combo_ = nullptr;
    QComboBox* buffer_size_combo_ = nullptr;
    QComboBox* block_size_combo_ = nullptr;
    QComboBox* queue_size_combo_ = nullptr;
    QCheckBox* save_as_text_check_ = nullptr;
    QPushButton* ok_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QPushButton* default_button_ = nullptr;
};
