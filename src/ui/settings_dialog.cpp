/*
 * Builds a fixed-size settings window from a page tree, a tab widget and a button row, and moves
 * values between its controls and the application's Settings object. The controls are tied to the
 * setting table by object name: the constructor names them, and ShowInForm and ReadForm walk
 * kSettingRows and look each one up through Control. Values flow in from the settings or the
 * built-in defaults through ShowInForm, and back out through ReadForm into a scratch Settings,
 * which is copied over the live one once every row has converted. OK runs that copy inside
 * Application::ChangeSettings, so it happens at the point the application picks for it.
 */
#include "ui/settings_dialog.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>
#include <algorithm>

#include "app/application.h"
#include "app/event_text.h"
#include "common/setting_table.h"
#include "common/str_to_int.h"
#include "ui/message_box.h"

namespace {

// These are lower bounds, not fixed sizes: the tree grows past its width when the font needs more
// room, and the buttons grow with their texts.
constexpr int kTreeWidthPx = 143;
constexpr int kButtonWidthPx = 75;
constexpr int kButtonHeightPx = 25;

// The list holds suggestions only. The box is editable, so a value outside the list can be typed,
// and NoInsert keeps Enter from adding that text to the list. The object name has to equal the one
// in the setting table's row, because the dialog finds the box by it.
QComboBox* SettingBox(const char* name, const QStringList& items) {
    auto* box = new QComboBox;
    box->setObjectName(QString::fromLatin1(name));
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::NoInsert);
    box->addItems(items);
    box->setMinimumContentsLength(8);
    return box;
}

QGroupBox* Group(const QString& title, const char* name) {
    auto* group = new QGroupBox(title);
    group->setObjectName(QString::fromLatin1(name));
    return group;
}

// Makes a group with one word-wrapped label. Wrapping makes the label's height depend on its
// width, which is why FixWindowSize has to ask for heights at a given width.
QGroupBox* InfoGroup(const char* name, const QString& text) {
    QGroupBox* group = Group(QStringLiteral("Informace"), name);
    auto* layout = new QVBoxLayout(group);
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name) + QStringLiteral("_text"));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(label);
    return group;
}

// One row of a settings group: its caption, then the control.
void AddRow(QFormLayout* form, const QString& caption, QWidget* control) {
    auto* label = new QLabel(caption);
    label->setBuddy(control);
    // Read out by its caption, not by the value it holds.
    control->setAccessibleName(caption);
    form->addRow(label, control);
}

// Installs the layout on the group, so rows added later become the group's children. Fields stay
// at their size hint instead of stretching across the page.
QFormLayout* Form(QGroupBox* group) {
    auto* form = new QFormLayout(group);
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return form;
}

}  // namespace

// findChild matches both the object name and the class, at any depth below the dialog. A control
// that exists under the right name but is of another class therefore counts as missing too. Asking
// for a base class works: QAbstractButton finds radio buttons as well as check boxes. The control
// must already sit in the dialog's widget tree when this is called.
template <typename T>
T* SettingsDialog::Control(const char* name) const {
    T* control = findChild<T*>(QString::fromLatin1(name));
    if (!control) qFatal("the settings dialog has no control %s of the setting table's kind", name);
    return control;
}

// Widgets are created without a parent and join the dialog through the layouts.
// CustomizeWindowHint switches off the default title bar decorations, leaving the title and the
// close box that are asked for by name.
SettingsDialog::SettingsDialog(Application& app, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::CustomizeWindowHint),
      app_(app),
      settings_(app.settings()) {
    setObjectName(QStringLiteral("SettingsDialog"));
    setWindowTitle(QStringLiteral("Nastavení"));

    page_tree_ = new QTreeWidget;
    page_tree_->setObjectName(QStringLiteral("page_tree"));
    page_tree_->setHeaderHidden(true);
    page_tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    page_tree_->setAccessibleName(QStringLiteral("Nastavení"));
    // The order of these nodes must match the order of the addTab calls below, since
    // onPageTreeClicked uses a node's position as the tab index: root 0, then 1, 2 and 3. A page
    // added or moved in one place has to be added or moved in the other.
    auto* root = new QTreeWidgetItem(page_tree_, {QStringLiteral("Nastavení programu")});
    new QTreeWidgetItem(root, {QStringLiteral("UDP přenos")});
    new QTreeWidgetItem(root, {QStringLiteral("Bezpečený přenos")});
    new QTreeWidgetItem(root, {QStringLiteral("Nastavení Fronty")});
    // The design width, or what the indented node texts need in this platform's font.
    int tree_width = kTreeWidthPx;
    // Takes the widest node. For example, a child node (depth 2) with an indentation of 20, a text
    // 100 wide and a frame of 1 needs 2 * 20 + 100 + 12 + 2 = 154 pixels, which replaces the 143
    // of the constant.
    for (QTreeWidgetItemIterator it(page_tree_); *it; ++it) {
        int depth = 1;  // the root's expand mark takes one indentation step too
        for (QTreeWidgetItem* up = (*it)->parent(); up; up = up->parent()) ++depth;
        const int text = page_tree_->fontMetrics().horizontalAdvance((*it)->text(0));
        tree_width = std::max(tree_width, depth * page_tree_->indentation() + text + 12 + 2 * page_tree_->frameWidth());
    }
    page_tree_->setFixedWidth(tree_width);

    settings_pages_ = new QTabWidget;
    settings_pages_->setObjectName(QStringLiteral("settings_pages"));
    // Without eliding or scroll buttons the tab bar must show its captions in full, so their total
    // width enters the minimum size that FixWindowSize reads.
    settings_pages_->setElideMode(Qt::ElideNone);
    settings_pages_->setUsesScrollButtons(false);

    // Program: transfer type and address.
    {
        QWidget* page = BuildPage("program_page", QStringLiteral("Nastavení připojení:"));
        // The cast holds because BuildPage installs a QVBoxLayout on the page it returns; changing
        // the layout class there would break it on all four pages.
        auto* layout = static_cast<QVBoxLayout*>(page->layout());
        QGroupBox* type = Group(QStringLiteral("Typ přenosu"), "transfer_type_group");
        auto* type_layout = new QVBoxLayout(type);
        plain_udp_radio_ = new QRadioButton(QStringLiteral("UDP přenos"));
        plain_udp_radio_->setObjectName(QStringLiteral("plain_udp_radio"));
        reliable_radio_ = new QRadioButton(QStringLiteral("Zabezpečený přenos"));
        reliable_radio_->setObjectName(QStringLiteral("reliable_radio"));
        // Both buttons end up with the same parent, the group box, and that is what makes Qt treat
        // them as exclusive. Moved into separate parents, both could be checked at once.
        type_layout->addWidget(plain_udp_radio_);
        type_layout->addWidget(reliable_radio_);
        layout->addWidget(type);
        QGroupBox* address = Group(QStringLiteral("Adresace"), "address_group");
        target_ip_edit_ = new QLineEdit;
        target_ip_edit_->setObjectName(QStringLiteral("target_ip_edit"));
        // Room for the longest dotted IPv4 address plus four characters, measured in the edit's
        // own font. Needed because the form keeps fields at their size hint.
        target_ip_edit_->setMinimumWidth(
            target_ip_edit_->fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255____")));
        AddRow(Form(address), QStringLiteral("Cílová ip adresa:"), target_ip_edit_);
        layout->addWidget(address);
        layout->addWidget(
            InfoGroup("program_info_group",
                      QStringLiteral("UDP přenos: není zaručeno, že odeslaná data skutečně dorazí. Vhodné pro rychlou "
                                     "Point-to-Point komunikaci.\n"
                                     "Zabezpečený přenos: Je zajištěno, že odeslaná data skutečne dorazí do cíle ve "
                                     "správném pořadí. Vhodné pro internetovou komunikaci.")));
        layout->addStretch(1);
        settings_pages_->addTab(page, QStringLiteral("Nastavení programu"));
    }
    // Plain UDP: port, pause and packet length.
    {
        QWidget* page = BuildPage("plain_udp_page", QStringLiteral("UDP přenos:"));
        auto* layout = static_cast<QVBoxLayout*>(page->layout());
        QGroupBox* udp = Group(QStringLiteral("Nastavení udp protokolu"), "udp_group");
        port_combo_ = SettingBox("port_combo", {QStringLiteral("32222")});
        AddRow(Form(udp), QStringLiteral("Komunikační port:"), port_combo_);
        layout->addWidget(udp);
        QGroupBox* packet = Group(QStringLiteral("Nastavení paketu"), "packet_group");
        QFormLayout* packet_form = Form(packet);
        packet_delay_combo_ = SettingBox("packet_delay_combo", {"10", "50", "100", "150", "200", "500", "1000"});
        packet_length_combo_ =
            SettingBox("packet_length_combo", {"250", "450", "650", "750", "850", "950", "1250", "1400"});
        AddRow(packet_form, QStringLiteral("Zpoždění mezi pakety [ms]:"), packet_delay_combo_);
        AddRow(packet_form, QStringLiteral("Maximální délka UDP paketu:"), packet_length_combo_);
        layout->addWidget(packet);
        layout->addWidget(InfoGroup(
            "plain_udp_info_group",
            QStringLiteral("Komunikační port: nutno nastavit na port, který nepoužívá žádná služba nebo aplikace, "
                           "běžící na Vašem PC. Při použití v síti, nesmí router blokovat tento port\n"
                           "Zpoždění mezi pakety: Vhodné nastavit na 0. V případě, že se v přenosu oběvují chyby, "
                           "je možné hodnotu zvýšit za cenu zpomalení přenosu.\n"
                           "Maximální délka udp paketu: délka datové oblasti paketu. Nastavení je vhodné volit s "
                           "ohledem na MTU, aby se zamezilo fragmentaci.")));
        layout->addStretch(1);
        settings_pages_->addTab(page, QStringLiteral("UDP přenos"));
    }
    // Reliable transfer: window and block.
    {
        QWidget* page = BuildPage("reliable_page", QStringLiteral("Zabezpečený přenos:"));
        auto* layout = static_cast<QVBoxLayout*>(page->layout());
        QGroupBox* buffer = Group(QStringLiteral("Výstupní buffer"), "buffer_group");
        QFormLayout* buffer_form = Form(buffer);
        const QStringList sizes = {"1", "5", "10", "18", "27", "50", ""};
        buffer_size_combo_ = SettingBox("buffer_size_combo", sizes);
        block_size_combo_ = SettingBox("block_size_combo", sizes);
        AddRow(buffer_form, QStringLiteral("Velikost bufferu:"), buffer_size_combo_);
        AddRow(buffer_form, QStringLiteral("Velikost bloku:"), block_size_combo_);
        layout->addWidget(buffer);
        layout->addWidget(InfoGroup(
            "reliable_info_group",
            QStringLiteral("Velikost bufferu: udává počet datových bloků, které je možné odeslat bez toho aby byli "
                           "potvrzeny. Velikost bloku definuje počet paketů v jednom bloku.")));
        layout->addStretch(1);
        settings_pages_->addTab(page, QStringLiteral("Zabezpečený přenos"));
    }
    // Queue: capacity and the save format.
    {
        QWidget* page = BuildPage("queue_page", QStringLiteral("Nastavení fronty:"));
        auto* layout = static_cast<QVBoxLayout*>(page->layout());
        QGroupBox* queue = Group(QStringLiteral("Fronta"), "queue_size_group");
        queue_size_combo_ = SettingBox("queue_size_combo", {"1000", "10000", "100000", "1000000", "2000000"});
        AddRow(Form(queue), QStringLiteral("Velikost fronty v paketech:"), queue_size_combo_);
        layout->addWidget(queue);
        QGroupBox* save = Group(QStringLiteral("Volby uložení do souboru"), "save_format_group");
        auto* save_layout = new QVBoxLayout(save);
        save_as_text_check_ = new QCheckBox(QStringLiteral("Uložit jako textový soubor"));
        save_as_text_check_->setObjectName(QStringLiteral("save_as_text_check"));
        save_layout->addWidget(save_as_text_check_);
        layout->addWidget(save);
        layout->addWidget(InfoGroup(
            "queue_info_group",
            QStringLiteral("Velikost fronty je vhodné nastavit s ohledem na velikost operační paměti. Udava pocet "
                           "paketu, ktere se do fronty vejdou.")));
        layout->addStretch(1);
        settings_pages_->addTab(page, QStringLiteral("Fronta"));
    }

    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("button_panel"));
    auto* buttons = new QHBoxLayout(panel);
    buttons->setContentsMargins(6, 6, 6, 6);
    auto button = [](const char* name, const QString& text) {
        auto* b = new QPushButton(text);
        b->setObjectName(QString::fromLatin1(name));
        // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in a field
        // would then press one of them. With this off for all three, Enter applies or drops
        // nothing.
        b->setAutoDefault(false);
        b->setDefault(false);
        b->setMinimumSize(kButtonWidthPx, kButtonHeightPx);
        return b;
    };
    default_button_ = button("default_button", QStringLiteral("Default"));
    ok_button_ = button("ok_button", QStringLiteral("OK"));
    cancel_button_ = button("cancel_button", QStringLiteral("Cancel"));
    buttons->addWidget(default_button_);
    buttons->addStretch(1);
    buttons->addWidget(ok_button_);
    buttons->addWidget(cancel_button_);

    auto* top = new QHBoxLayout;
    top->addWidget(page_tree_);
    top->addWidget(settings_pages_, 1);
    // Installing this layout on the dialog and adding the others to it makes the tree, the pages
    // and the button panel its descendants. The dialog then owns them, and Control can find them.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 4, 4, 0);
    column->addLayout(top, 1);
    column->addWidget(panel);

    // The link runs one way: a click in the tree changes the tab, while a click on a tab leaves
    // the tree's selection alone.
    connect(page_tree_, &QTreeWidget::itemClicked, this, &SettingsDialog::onPageTreeClicked);
    connect(ok_button_, &QPushButton::clicked, this, &SettingsDialog::onOkClicked);
    connect(cancel_button_, &QPushButton::clicked, this, &SettingsDialog::onCancelClicked);
    connect(default_button_, &QPushButton::clicked, this, &SettingsDialog::onDefaultClicked);

    settings_pages_->setCurrentIndex(0);
    // Sizing has to wait until all pages are filled, because it measures them. Initialize also
    // needs the finished tree, as it looks controls up by name and a lookup that fails ends the
    // program.
    FixWindowSize();
    move(40, 40);
    Initialize();
}

// The page has no parent until the caller passes it to addTab. Its layout already holds the
// heading, so whatever the caller adds comes below it.
QWidget* SettingsDialog::BuildPage(const char* name, const QString& heading) {
    auto* page = new QWidget;
    page->setObjectName(QString::fromLatin1(name));
    auto* layout = new QVBoxLayout(page);
    auto* title = new QLabel(heading);
    title->setObjectName(QString::fromLatin1(name) + QStringLiteral("_heading"));
    QFont f = title->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.4);
    title->setFont(f);
    layout->addWidget(title);
    return page;
}

void SettingsDialog::FixWindowSize() {
    // The design size, or what this platform's fonts need: the widest row decides
    // the width, then the wrapped information texts decide the height at that width.
    layout()->activate();
    // The width is settled first because the height of wrapped text depends on it; a minimum of
    // 600 would win over the design width of 566.
    const int width = std::max(kSettingsDialogDesignWidthPx, minimumSizeHint().width());
    int height = std::max(kSettingsDialogDesignHeightPx, minimumSizeHint().height());
    if (layout()->hasHeightForWidth()) height = std::max(height, layout()->totalHeightForWidth(width));
    // A tab page's wrapped text is laid out only for the page shown; ask each page at the width it gets.
    const int page_width = width - page_tree_->width() - 30;
    int tallest_page = 0;
    for (int i = 0; i < settings_pages_->count(); ++i) {
        QLayout* page_layout = settings_pages_->widget(i)->layout();
        const int h = page_layout->hasHeightForWidth() ? page_layout->totalHeightForWidth(page_width)
                                                       : page_layout->totalMinimumSize().height();
        tallest_page = std::max(tallest_page, h);
    }
    // What the window needs besides the pages, including any slack from the design height. With a
    // height of 390 and a tab widget minimum of 300 this is 90; a tallest page of 340 then raises
    // the height to 430.
    const int chrome = height - settings_pages_->minimumSizeHint().height();
    height = std::max(height, tallest_page + chrome);
    // The user cannot resize the window afterwards, so text added to a page after this point gets
    // no extra room.
    setFixedSize(width, height);
}

// Running it again overwrites unsaved edits in the controls with the current settings.
void SettingsDialog::Initialize() {
    page_tree_->expandAll();
    SettingsToControls();
}

void SettingsDialog::onPageTreeClicked() {
    QTreeWidgetItem* selected = page_tree_->currentItem();
    if (!selected) return;
    // The node's position over the whole tree in order, root first, expanded or not.
    int position = 0;
    // The iterator visits a parent before its children, so clicking "Bezpečený přenos" passes the
    // root and "UDP přenos" and stops at position 2, the tab "Zabezpečený přenos".
    for (QTreeWidgetItemIterator it(page_tree_); *it; ++it, ++position) {
        if (*it == selected) break;
    }
    // Keeps a node without a matching page from selecting a tab that does not exist.
    if (position < settings_pages_->count()) settings_pages_->setCurrentIndex(position);
}

void SettingsDialog::SettingsToControls() { ShowInForm(settings_); }

// Takes the settings as a parameter so that the defaults can be shown without touching settings_.
// The row's type selects both the alternative read from the value and the class of control, so the
// two must agree in the table.
void SettingsDialog::ShowInForm(const Settings& s) {
    for (const SettingRow& row : kSettingRows) {
        const SettingValue v = GetSetting(s, row);
        switch (row.type) {
            case SettingType::kFlag:
                Control<QAbstractButton>(row.dialog_field)->setChecked(std::get<bool>(v));
                // The other button of a radio pair: a checked radio button cannot be unchecked by itself.
                if (row.dialog_off_field)
                    Control<QAbstractButton>(row.dialog_off_field)->setChecked(!std::get<bool>(v));
                break;
            case SettingType::kText:
                Control<QLineEdit>(row.dialog_field)->setText(QString::fromStdString(std::get<std::string>(v)));
                break;
            case SettingType::kNumber:
                // Sets the text rather than choosing a list entry, so a stored value that is not
                // on the list, such as port 33000, is shown as it is.
                Control<QComboBox>(row.dialog_field)->setEditText(QString::number(std::get<std::int32_t>(v)));
                break;
        }
    }
}

// Stops at the first refused row in table order, when earlier rows have already been written to
// `into`. Callers therefore pass a local Settings and discard it on false.
bool SettingsDialog::ReadForm(Settings& into) {
    for (const SettingRow& row : kSettingRows) {
        switch (row.type) {
            case SettingType::kFlag:
                SetSetting(into, row, Control<QAbstractButton>(row.dialog_field)->isChecked());
                break;
            case SettingType::kText:
                SetSetting(into, row, Control<QLineEdit>(row.dialog_field)->text().toStdString());
                break;
            case SettingType::kNumber: {
                QComboBox* box = Control<QComboBox>(row.dialog_field);
                const QString text = box->currentText();
                const std::optional<std::int32_t> value = StrToInt(text.toStdString());
                if (!value) {
                    ShowMessage(this, NotAnIntegerMessage(text));
                    box->setFocus();
                    return false;
                }
                // Only the low 16 bits would be bound, while every display showed the number typed.
                if (row.is_port && PortInUse(*value) != *value) {
                    // For example, 70000 would be bound as 4464 (70000 - 65536), so it is refused
                    // here rather than shortened.
                    ShowMessage(this, QString::fromStdString(PortOutOfRangeText(*value)));
                    box->setFocus();
                    return false;
                }
                SetSetting(into, row, *value);
                break;
            }
        }
    }
    return true;
}

bool SettingsDialog::ControlsToSettings() {
    Settings edited;
    if (!ReadForm(edited)) return false;
    // settings_ refers to the application's own object, so the new values are visible to the rest
    // of the program from here on.
    CopySettings(edited, settings_);
    return true;
}

void SettingsDialog::onOkClicked() {
    // Checked before anything is closed: a refused field leaves the program as it was.
    Settings edited;
    if (!ReadForm(edited)) return;
    // Asked with the edited values before ChangeSettings is called, so a refusal comes while the
    // endpoint is still untouched.
    if (!app_.MayChangeEndpoint(edited.secure_mode, edited.target_ip, edited.port)) {
        ShowMessage(this, QString::fromStdString(SettingsBlockedByTransferText()));
        return;
    }
    // The form is read a second time here, now into the live settings. The result is not checked
    // because the same controls have just passed ReadForm above.
    const OpenResult opened = app_.ChangeSettings([this] {
        ControlsToSettings();
        hide();
    });
    // Emitted even when the socket failed to open, since the settings have been written either way
    // and listeners must show the new ones.
    emit settingsApplied();
    // The dialog is already hidden by now, so the message belongs to the parent window.
    if (!opened.ok()) ShowMessage(parentWidget(), QString::fromStdString(OpenFailureText(opened.outcome)));
}

// The dialog object is kept and shown again later, so the fields are put back now; otherwise the
// dropped edits would reappear at the next opening.
void SettingsDialog::onCancelClicked() {
    SettingsToControls();
    hide();
}

// Works on a local Settings, so the program keeps running with its present values until OK.
void SettingsDialog::onDefaultClicked() {
    Settings defaults;
    SetDefaultSettings(defaults);
    ShowInForm(defaults);
}

// QDialog calls this for Esc. Its own version would hide the window but leave the edits in the
// fields.
void SettingsDialog::reject() { onCancelClicked(); }

// Does not pass the event to QDialog::closeEvent, which would call reject() and so drop the edits.
// Ignoring the event stops the close itself, and hide() then takes the window off the screen.
void SettingsDialog::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}
