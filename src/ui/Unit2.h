// The settings dialog Form2: every field of Settings in an editable control.
// OK checks every field, then applies the edits and reopens the UDP endpoint;
// Cancel (or Esc) drops them; Default puts the built-in values into the fields
// only. config.cfg is written only when the program ends.
#pragma once

#include <QDialog>
#include <optional>

#include "app/endpoint.h"
#include "app/settings.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;

inline constexpr int kForm2DesignWidthPx = 566;
inline constexpr int kForm2DesignHeightPx = 390;

// A dialog to assistive tools and the window manager, though never modal.
class TForm2 : public QDialog {
    Q_OBJECT

public:
    // Creates the dialog hidden and runs FormCreate. `settings` and `endpoint`
    // (the main window's) must outlive it. Non-modal, above `parent`.
    TForm2(Settings& settings, UdpEndpoint& endpoint, QWidget* parent = nullptr);

public slots:
    // At creation: expands the tree, then SettingsToForm.
    void FormCreate();
    // Shows the page of the selected tree node; nothing without a selection.
    void TreeView1Click();
    // OK: converts every field first; a text that is not an integer is shown and
    // nothing changes (settings, endpoint, the dialog stays open). Otherwise
    // CloseAll, the settings, hide, SetIpAdress, InitSocket.
    void Button1Click();
    // Cancel: SettingsToForm, then hide.
    void Button2Click();
    // Default: the built-in values into the fields; OK applies them, Cancel drops them.
    void Button3Click();
    // Esc: what Cancel does.
    void reject() override;

public:
    // Settings into the controls.
    void SettingsToForm();
    // Controls into Settings, all or nothing. Returns false, after showing
    // "'<text>' není platné celé číslo." for the first number it cannot convert,
    // with every setting as it was.
    bool FormToSettings();

protected:
    // The close box only hides the dialog; its edits stay in the controls.
    void closeEvent(QCloseEvent* event) override;

private:
    // The nine values as the controls hold them; nullopt (after the message) when a number does not convert.
    struct FormValues {
        bool secure_mode = false;
        std::string target_ip;
        std::int32_t numbers[6] = {};  // port, delay, length, buffer, block, queue
        bool save_as_text = false;
    };
    std::optional<FormValues> ReadForm();
    void ShowInForm(const Settings& s);
    QWidget* BuildPage(const char* name, const QString& heading);
    void FixWindowSize();

    Settings& settings_;
    UdpEndpoint& endpoint_;

    QTreeWidget* TreeView1_ = nullptr;
    QTabWidget* PageControl1_ = nullptr;
    QRadioButton* RadioButton1_ = nullptr;
    QRadioButton* RadioButton2_ = nullptr;
    QLineEdit* Edit1_ = nullptr;
    QComboBox* ComboBox6_ = nullptr;
    QComboBox* ComboBox3_ = nullptr;
    QComboBox* ComboBox4_ = nullptr;
    QComboBox* ComboBox2_ = nullptr;
    QComboBox* ComboBox8_ = nullptr;
    QComboBox* ComboBox7_ = nullptr;
    QCheckBox* CheckBox5_ = nullptr;
    QPushButton* Button1_ = nullptr;
    QPushButton* Button2_ = nullptr;
    QPushButton* Button3_ = nullptr;
};
