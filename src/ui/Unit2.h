// The settings dialog Form2: every field of Settings in an editable control.
// OK applies the edits and reopens the UDP endpoint, Cancel drops them, Default
// resets the settings; config.cfg is written only when the program ends.
#pragma once

#include <QWidget>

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

class TForm2 : public QWidget {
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
    // OK: CloseAll, FormToSettings, hide, SetIpAdress, InitSocket. A text that is
    // not an integer stops it after FormToSettings' earlier fields, the dialog
    // open and the endpoint closed.
    void Button1Click();
    // Cancel: SettingsToForm, then hide.
    void Button2Click();
    // Default: SetDefaultSettings, then SettingsToForm; the dialog stays open.
    void Button3Click();

public:
    // Settings into the controls.
    void SettingsToForm();
    // Controls into Settings, field by field in order. Returns false, after showing
    // "'<text>' is not a valid integer value.", at the first number it cannot convert;
    // that field and every later one keep their values.
    bool FormToSettings();

protected:
    // The close box only hides the dialog; its edits stay in the controls.
    void closeEvent(QCloseEvent* event) override;

private:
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
