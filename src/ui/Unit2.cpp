/*
 * Builds the settings dialog and moves values between its controls, the shared Settings and the
 * UDP endpoint. The constructor makes a node tree beside a set of tab pages, fixes the window to a
 * size that fits the tallest page, then fills the controls from the settings. Typed values stay in
 * the controls until OK, which parses them, closes the endpoint, stores them and opens the socket
 * again with them. Cancel reloads the controls from the settings, and Default only changes what is
 * displayed. The object is hidden rather than destroyed, so the controls keep their contents
 * between showings.
 */
#include "ui/Unit2.h"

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

#include "app/str_to_int.h"
#include "link/connection.h"
#include "ui/Unit1.h"
#include "ui/message_box.h"

namespace {

// A lower bound only: the constructor widens the tree when the node texts need more room.
constexpr int kTreeWidthPx = 143;
constexpr int kButtonWidthPx = 75;
constexpr int kButtonHeightPx = 25;

// The items are suggestions, since the box is editable and ShowInForm and ReadForm work with its
// edit text, not with an index. NoInsert keeps a typed value from being added to the list when
// Enter is pressed. The box has no parent until a layout takes it.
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

// The label wraps, so the height of the group depends on its width; this is why FixWindowSize has
// to ask for heights at a given width. The label's object name is derived from the group's, for
// example GroupBoxInfo1 gives GroupBoxInfo1_Text.
QGroupBox* InfoGroup(const char* name, const QString& text) {
    QGroupBox* group = Group(QStringLiteral("Informace"), name);
    auto* layout = new QVBoxLayout(group);
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name) + QStringLiteral("_Text"));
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

// Installs the form as the group's layout. A widget accepts only one layout, so call this once per
// group and keep the result when the group gets several rows, as the packet and buffer groups do.
QFormLayout* Form(QGroupBox* group) {
    auto* form = new QFormLayout(group);
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return form;
}

}  // namespace

// Settings and endpoint are held by reference and must outlive the dialog. The parent matters
// beyond ownership: Button1Click looks for a TForm1 there to wake a waiting file sender.
TForm2::TForm2(Settings& settings, UdpEndpoint& endpoint, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::CustomizeWindowHint),
      settings_(settings),
      endpoint_(endpoint) {
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Nastavení"));

    TreeView1_ = new QTreeWidget;
    TreeView1_->setObjectName(QStringLiteral("TreeView1"));
    TreeView1_->setHeaderHidden(true);
    TreeView1_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TreeView1_->setAccessibleName(QStringLiteral("Nastavení"));
    // The order of these nodes must match the order of the addTab calls below, because
    // TreeView1Click turns a node's position into a page index: the root is page 0 and its three
    // children are pages 1 to 3. A node added or moved here needs the same change among the pages.
    auto* root = new QTreeWidgetItem(TreeView1_, {QStringLiteral("Nastavení programu")});
    new QTreeWidgetItem(root, {QStringLiteral("UDP přenos")});
    new QTreeWidgetItem(root, {QStringLiteral("Bezpečený přenos")});
    new QTreeWidgetItem(root, {QStringLiteral("Nastavení Fronty")});
    // The design width, or what the indented node texts need in this platform's font.
    int tree_width = kTreeWidthPx;
    // The widest node decides. With an indentation of 20, a child text 100 wide and a frame of 1,
    // depth is 2 and the need is 2 * 20 + 100 + 12 + 2 = 154, which replaces the design width of
    // 143.
    for (QTreeWidgetItemIterator it(TreeView1_); *it; ++it) {
        int depth = 1;  // the root's expand mark takes one indentation step too
        for (QTreeWidgetItem* up = (*it)->parent(); up; up = up->parent()) ++depth;
        const int text = TreeView1_->fontMetrics().horizontalAdvance((*it)->text(0));
        tree_width = std::max(tree_width, depth * TreeView1_->indentation() + text + 12 + 2 * TreeView1_->frameWidth());
    }
    // Must be set before FixWindowSize, which subtracts this width from the window's to find the
    // width left for the pages.
    TreeView1_->setFixedWidth(tree_width);

    PageControl1_ = new QTabWidget;
    PageControl1_->setObjectName(QStringLiteral("PageControl1"));
    // Without eliding and scroll buttons the tab captions are shown whole, so their full width
    // counts in the minimum width that FixWindowSize starts from.
    PageControl1_->setElideMode(Qt::ElideNone);
    PageControl1_->setUsesScrollButtons(false);

    // Program: transfer type and address.
    {
        QWidget* page = BuildPage("TabSheet1", QStringLiteral("Nastavení připojení:"));
        // The cast holds because BuildPage gives each page a QVBoxLayout; changing the layout type
        // there would break the same cast on all four pages.
        auto* layout = static_cast<QVBoxLayout*>(page->layout());
        QGroupBox* type = Group(QStringLiteral("Typ přenosu"), "RadioGroup1");
        auto* type_layout = new QVBoxLayout(type);
        RadioButton1_ = new QRadioButton(QStringLiteral("UDP přenos"));
        RadioButton1_->setObjectName(QStringLiteral("RadioButton1"));
        RadioButton2_ = new QRadioButton(QStringLiteral("Zabezpečený přenos"));
        RadioButton2_->setObjectName(QStringLiteral("RadioButton2"));
        // Once both buttons are children of the same group box, Qt makes them exclusive, so
        // ReadForm needs to look at only one of them.
        type_layout->addWidget(RadioButton1_);
        type_layout->addWidget(RadioButton2_);
        layout->addWidget(type);
        QGroupBox* address = Group(QStringLiteral("Adresace"), "GroupBoxAdresace");
        Edit1_ = new QLineEdit;
        Edit1_->setObjectName(QStringLiteral("Edit1"));
        // Measured in the current font: the longest dotted IPv4 address plus four underscores of
        // spare room. The form keeps fields at their size hint, so the width has to be asked for
        // here.
        Edit1_->setMinimumWidth(Edit1_->fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255____")));
        AddRow(Form(address), QStringLiteral("Cílová ip adresa:"), Edit1_);
        layout->addWidget(address);
        layout->addWidget(InfoGroup(
            "GroupBoxInfo1",
            QStringLiteral("UDP přenos: není zaručeno, že odeslaná data skutečně dorazí. Vhodné pro rychlou "
                           "Point-to-Point komunikaci.\n"
                           "Zabezpečený přenos: Je zajištěno, že odeslaná data skutečne dorazí do cíle ve "
                           "správném pořadí. Vhodné pro internetovou komunikaci.")));
        // The stretch takes the spare height, which keeps the groups together at the top on pages
        // shorter than the tallest one.
        layout->addStretch(1);
        PageControl1_->addTab(page, QStringLiteral("Nastavení programu"));
    }
    // Plain UDP: port, pause and packet length.
    {
        QWidget* page = BuildPage("TabSheet2", QStringLiteral("UDP přenos:"));
        auto* layout = static_cast<QVBoxLayout*>(page->layout());
        QGroupBox* udp = Group(QStringLiteral("Nastavení udp protokolu"), "GroupBoxUdp");
        ComboBox6_ = SettingBox("ComboBox6", {QStringLiteral("32222")});
        AddRow(Form(udp), QStringLiteral("Komunikační port:"), ComboBox6_);
        layout->addWidget(udp);
        QGroupBox* packet = Group(QStringLiteral("Nastavení paketu"), "GroupBoxPaket");
        QFormLayout* packet_form = Form(packet);
        // Values outside these lists can be typed, such as the pause of 0 that the information
        // text below recommends.
        ComboBox3_ = SettingBox("ComboBox3", {"10", "50", "100", "150", "200", "500", "1000"});
        ComboBox4_ = SettingBox("ComboBox4", {"250", "450", "650", "750", "850", "950", "1250", "1400"});
        AddRow(packet_form, QStringLiteral("Zpoždění mezi pakety [ms]:"), ComboBox3_);
        AddRow(packet_form, QStringLiteral("Maximální délka UDP paketu:"), ComboBox4_);
        layout->addWidget(packet);
        layout->addWidget(InfoGroup(
            "GroupBoxInfo2",
            QStringLiteral("Komunikační port: nutno nastavit na port, který nepoužívá žádná služba nebo aplikace, "
                           "běžící na Vašem PC. Při použití v síti, nesmí router blokovat tento port\n"
                           "Zpoždění mezi pakety: Vhodné nastavit na 0. V případě, že se v přenosu oběvují chyby, "
                           "je možné hodnotu zvýšit za cenu zpomalení přenosu.\n"
                           "Maximální délka udp paketu: délka datové oblasti paketu. Nastavení je vhodné volit s "
                           "ohledem na MTU, aby se zamezilo fragmentaci.")));
        layout->addStretch(1);
        PageControl1_->addTab(page, QStringLiteral("UDP přenos"));
    }
    // Reliable transfer: window and block.
    {
        QWidget* page = BuildPage("TabSheet3", QStringLiteral("Zabezpečený přenos:"));
        auto* layout = static_cast<QVBoxLayout*>(page->layout());
        QGroupBox* buffer = Group(QStringLiteral("Výstupní buffer"), "GroupBoxBuffer");
        QFormLayout* buffer_form = Form(buffer);
        const QStringList sizes = {"1", "5", "10", "18", "27", "50", ""};
        ComboBox2_ = SettingBox("ComboBox2", sizes);
        ComboBox8_ = SettingBox("ComboBox8", sizes);
        AddRow(buffer_form, QStringLiteral("Velikost bufferu:"), ComboBox2_);
        AddRow(buffer_form, QStringLiteral("Velikost bloku:"), ComboBox8_);
        layout->addWidget(buffer);
        layout->addWidget(InfoGroup(
            "GroupBoxInfo3",
            QStringLiteral("Velikost bufferu: udává počet datových bloků, které je možné odeslat bez toho aby byli "
                           "potvrzeny. Velikost bloku definuje počet paketů v jednom bloku.")));
        layout->addStretch(1);
        PageControl1_->addTab(page, QStringLiteral("Zabezpečený přenos"));
    }
    // Queue: capacity and the save format.
    {
        QWidget* page = BuildPage("TabSheet4", QStringLiteral("Nastavení fronty:"));
        auto* layout = static_cast<QVBoxLayout*>(page->layout());
        QGroupBox* queue = Group(QStringLiteral("Fronta"), "GroupBoxFronta");
        ComboBox7_ = SettingBox("ComboBox7", {"1000", "10000", "100000", "1000000", "2000000"});
        AddRow(Form(queue), QStringLiteral("Velikost fronty v paketech:"), ComboBox7_);
        layout->addWidget(queue);
        QGroupBox* save = Group(QStringLiteral("Volby uložení do souboru"), "GroupBoxUlozeni");
        auto* save_layout = new QVBoxLayout(save);
        CheckBox5_ = new QCheckBox(QStringLiteral("Uložit jako textový soubor"));
        CheckBox5_->setObjectName(QStringLiteral("CheckBox5"));
        save_layout->addWidget(CheckBox5_);
        layout->addWidget(save);
        layout->addWidget(InfoGroup(
            "GroupBoxInfo4",
            QStringLiteral("Velikost fronty je vhodné nastavit s ohledem na velikost operační paměti. Udava pocet "
                           "paketu, ktere se do fronty vejdou.")));
        layout->addStretch(1);
        PageControl1_->addTab(page, QStringLiteral("Fronta"));
    }

    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("Panel1"));
    auto* buttons = new QHBoxLayout(panel);
    buttons->setContentsMargins(6, 6, 6, 6);
    auto button = [](const char* name, const QString& text) {
        auto* b = new QPushButton(text);
        b->setObjectName(QString::fromLatin1(name));
        // QDialog makes its push buttons auto-default unless told otherwise, and Enter in a field
        // would then press one of them. With both flags off, Enter while editing a value does not
        // apply or discard the form.
        b->setAutoDefault(false);
        b->setDefault(false);
        b->setMinimumSize(kButtonWidthPx, kButtonHeightPx);
        return b;
    };
    Button3_ = button("Button3", QStringLiteral("Default"));
    Button1_ = button("Button1", QStringLiteral("OK"));
    Button2_ = button("Button2", QStringLiteral("Cancel"));
    buttons->addWidget(Button3_);
    buttons->addStretch(1);
    buttons->addWidget(Button1_);
    buttons->addWidget(Button2_);

    auto* top = new QHBoxLayout;
    top->addWidget(TreeView1_);
    top->addWidget(PageControl1_, 1);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 4, 4, 0);
    column->addLayout(top, 1);
    column->addWidget(panel);

    connect(TreeView1_, &QTreeWidget::itemClicked, this, &TForm2::TreeView1Click);
    connect(Button1_, &QPushButton::clicked, this, &TForm2::Button1Click);
    connect(Button2_, &QPushButton::clicked, this, &TForm2::Button2Click);
    connect(Button3_, &QPushButton::clicked, this, &TForm2::Button3Click);

    PageControl1_->setCurrentIndex(0);
    // Runs after the tree, pages and button row are in the layout, since it measures all of them.
    // FormCreate comes last because it writes into controls created above.
    FixWindowSize();
    move(40, 40);
    FormCreate();
}

// Returns a page with no parent, which addTab then takes over. The heading is the first item of
// the layout, so whatever the caller adds lands below it.
QWidget* TForm2::BuildPage(const char* name, const QString& heading) {
    auto* page = new QWidget;
    page->setObjectName(QString::fromLatin1(name));
    auto* layout = new QVBoxLayout(page);
    auto* title = new QLabel(heading);
    title->setObjectName(QString::fromLatin1(name) + QStringLiteral("_Heading"));
    QFont f = title->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.4);
    title->setFont(f);
    layout->addWidget(title);
    return page;
}

void TForm2::FixWindowSize() {
    // The design size, or what this platform's fonts need: the widest row decides
    // the width, then the wrapped information texts decide the height at that width.
    layout()->activate();
    // The width is settled first because the wrapped texts need a width before they can give a
    // height. The design size is the minimum in both directions.
    const int width = std::max(kForm2DesignWidthPx, minimumSizeHint().width());
    int height = std::max(kForm2DesignHeightPx, minimumSizeHint().height());
    if (layout()->hasHeightForWidth()) height = std::max(height, layout()->totalHeightForWidth(width));
    // A tab page's wrapped text is laid out only for the page shown; ask each page at the width it gets.
    const int page_width = width - TreeView1_->width() - 30;
    // Hidden pages are measured as well, so the one fixed size also fits the pages that the user
    // opens later.
    int tallest_page = 0;
    for (int i = 0; i < PageControl1_->count(); ++i) {
        QLayout* page_layout = PageControl1_->widget(i)->layout();
        const int h = page_layout->hasHeightForWidth() ? page_layout->totalHeightForWidth(page_width)
                                                       : page_layout->totalMinimumSize().height();
        tallest_page = std::max(tallest_page, h);
    }
    // What the dialog needs in height besides the page control's own minimum. If height is 400 and
    // that minimum is 300, chrome is 100; a tallest page of 350 then raises the height to 450.
    const int chrome = height - PageControl1_->minimumSizeHint().height();
    height = std::max(height, tallest_page + chrome);
    setFixedSize(width, height);
}

void TForm2::FormCreate() {
    TreeView1_->expandAll();
    SettingsToForm();
}

// Shows the page that belongs to the clicked node. The link between the two is position alone, so
// no node carries a page number.
void TForm2::TreeView1Click() {
    QTreeWidgetItem* selected = TreeView1_->currentItem();
    if (!selected) return;
    // The node's position over the whole tree in order, root first, expanded or not.
    int position = 0;
    // Counting starts at the root with 0, so the node "UDP přenos" gives 1 and "Nastavení Fronty"
    // gives 3.
    for (QTreeWidgetItemIterator it(TreeView1_); *it; ++it, ++position) {
        if (*it == selected) break;
    }
    // The bound leaves the current page in place for a node that has no page of its own.
    if (position < PageControl1_->count()) PageControl1_->setCurrentIndex(position);
}

// Overwrites whatever was typed with the stored values; used at creation and by Cancel.
void TForm2::SettingsToForm() { ShowInForm(settings_); }

// Touches the controls only, which lets Button3Click pass in a temporary Settings. setEditText
// displays a number whether or not the box's list contains it.
void TForm2::ShowInForm(const Settings& s) {
    RadioButton1_->setChecked(!s.secure_mode);
    RadioButton2_->setChecked(s.secure_mode);
    Edit1_->setText(QString::fromStdString(s.target_ip));
    ComboBox6_->setEditText(QString::number(s.port.load()));
    ComboBox3_->setEditText(QString::number(s.packet_delay.load()));
    ComboBox4_->setEditText(QString::number(s.packet_length.load()));
    ComboBox2_->setEditText(QString::number(s.buffer_size.load()));
    ComboBox8_->setEditText(QString::number(s.block_size.load()));
    ComboBox7_->setEditText(QString::number(s.queue_size.load()));
    CheckBox5_->setChecked(s.save_as_text);
}

// Reads every control into a separate value and leaves settings_ alone, so it can also serve as a
// plain check. It stops at the first field that is not an integer, shows a message with the text,
// moves the focus there and returns nullopt.
std::optional<TForm2::FormValues> TForm2::ReadForm() {
    FormValues v;
    v.secure_mode = RadioButton2_->isChecked();
    v.target_ip = Edit1_->text().toStdString();
    // This order is a contract with the fields array in FormToSettings, because the numbers travel
    // by index: ComboBox2 is at index 3 and ends up in buffer_size. Change both arrays and both
    // loop limits together.
    QComboBox* const boxes[] = {ComboBox6_, ComboBox3_, ComboBox4_, ComboBox2_, ComboBox8_, ComboBox7_};
    for (int i = 0; i < 6; ++i) {
        const QString text = boxes[i]->currentText();
        const std::optional<std::int32_t> value = StrToInt(text.toStdString());
        if (!value) {
            ShowMessage(this, NotAnIntegerMessage(text));
            boxes[i]->setFocus();
            return std::nullopt;
        }
        v.numbers[i] = *value;
    }
    v.save_as_text = CheckBox5_->isChecked();
    return v;
}

// All or nothing: the whole form is parsed before the first assignment, so on false the settings
// are unchanged.
bool TForm2::FormToSettings() {
    const std::optional<FormValues> v = ReadForm();
    if (!v) return false;
    settings_.secure_mode = v->secure_mode;
    settings_.target_ip = v->target_ip;
    // Same order as the boxes in ReadForm. The numbers are atomics, so they are written through
    // pointers and each assignment in the loop is an atomic store.
    std::atomic<std::int32_t>* const fields[] = {&settings_.port,        &settings_.packet_delay,
                                                 &settings_.packet_length, &settings_.buffer_size,
                                                 &settings_.block_size,  &settings_.queue_size};
    for (int i = 0; i < 6; ++i) *fields[i] = v->numbers[i];
    settings_.save_as_text = v->save_as_text;
    return true;
}

// Applies the form in a fixed order: check, close the endpoint, store, hide, then set the address
// and open the socket. The form is parsed twice, first only to validate and then in FormToSettings
// to store. If the parent is not a TForm1, the cast at the end gives null and no sender is woken.
void TForm2::Button1Click() {
    // Checked before anything is closed: a refused field leaves the program as it was.
    if (!ReadForm()) return;
    // Closed before the new values are stored, so the old socket is not left open under settings
    // it was not opened with.
    endpoint_.CloseAll();
    FormToSettings();
    hide();
    // Both calls take their values from settings_, so they have to follow FormToSettings; earlier
    // they would reuse the previous address and port.
    endpoint_.SetIpAdress(settings_.target_ip);
    endpoint_.InitSocket(settings_);
    // A file sender waiting for window room reads the new buffer_size at once.
    if (auto* main_window = qobject_cast<TForm1*>(parentWidget())) WakeFileSender(main_window->link());
}

// Reloads before hiding, so abandoned edits do not reappear the next time the dialog is shown. The
// endpoint is not touched.
void TForm2::Button2Click() {
    SettingsToForm();
    hide();
}

// The defaults go into a local Settings and from there to the controls. They take effect only if
// OK follows; Cancel brings the stored values back.
void TForm2::Button3Click() {
    Settings defaults;
    SetDefaultSettings(defaults);
    ShowInForm(defaults);
}

// QDialog calls this for the Escape key, which therefore acts like Cancel.
void TForm2::reject() { Button2Click(); }

// Handles the title bar's close button. Ignoring the event stops Qt from closing the dialog
// itself, and since the base class handler is not called, reject does not run: the dialog is
// hidden with the controls as they are.
void TForm2::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}
