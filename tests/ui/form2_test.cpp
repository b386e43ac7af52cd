// The settings dialog against the main window it belongs to: what it shows,
// what OK, Cancel, Default and the close box do to the settings and the socket,
// the integer conversion's message, and the tree that picks the page.
#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <memory>

#include "ui/Unit1.h"
#include "ui/Unit2.h"
#include "ui_test_support.h"
#include "text_fit.h"

using namespace uitest;

namespace {

// The program's two windows, created as the program entry creates them.
struct Windows {
    // Declaration order is lifetime order: dir and boxes exist before the constructor body builds
    // the windows and go after them, so the written config and the message capture cover the
    // windows' whole life.
    StartDir dir;
    MessageCapture boxes;
    Config config;
    std::unique_ptr<TForm1> form1;
    // Not deleted here: form1 is handed to the dialog's constructor, and the pointer must not be
    // used once form1 has been reset.
    TForm2* form2 = nullptr;

    // The order matters: the config has to be in dir before TForm1 is built, because the main
    // window loads it at start, and the dialog needs form1's settings and endpoint.
    // SetSettingsDialog then links the dialog back, so that ToolButton7Click can show it. A port
    // of 0 is replaced by a free one, and the number stays in config.port for the tests to compare
    // against.
    explicit Windows(Config c = {}) : config(c) {
        if (config.port == 0) config.port = FreeUdpPort();
        dir.WriteConfig(config);
        form1 = std::make_unique<TForm1>();
        form2 = new TForm2(form1->settings(), form1->endpoint(), form1.get());
        form1->SetSettingsDialog(form2);
    }
    // Takes the main window down while boxes and dir still exist.
    ~Windows() { form1.reset(); }

    // Never returns null: a missing name, or a control of another type than T, ends the whole test
    // program with the name in the message. That is why callers use the result without a check.
    template <class T>
    T* get(const char* name) const {
        T* w = form2->findChild<T*>(QString::fromLatin1(name));
        if (!w) qFatal("no control %s", name);
        return w;
    }
    QString box(const char* name) const { return get<QComboBox>(name)->currentText(); }
    // Replaces the whole content through key events, as a user would, so text outside the list can
    // be entered. An empty `text` leaves the box empty. The box must be editable, as otherwise it
    // has no line edit.
    void type(const char* name, const QString& text) const {
        QComboBox* b = get<QComboBox>(name);
        b->lineEdit()->selectAll();
        QTest::keyClick(b->lineEdit(), Qt::Key_Delete);
        QTest::keyClicks(b->lineEdit(), text);
    }
    // Gives the object name of the page, not its tab caption, so the checks do not depend on the
    // wording.
    QString page() const { return get<QTabWidget>("PageControl1")->currentWidget()->objectName(); }
};

}  // namespace

// Qt Test runs each private slot as a test, and a slot with the suffix _data supplies the rows of
// the test it is named after. Every test builds its own Windows, so no settings, socket or
// messages carry over from one to the next.
class Form2Test : public QObject {
    Q_OBJECT

private slots:
    // The numbers (7, 333, 3, 2, 4321) all differ from one another, so two fields filled from each
    // other's setting would show up as well as a field that was not filled at all.
    void CreatedHiddenAndOpenedWithTheLoadedSettings() {
        Config c;
        c.secure_mode = 1;
        c.packet_delay = 7;
        c.packet_length = 333;
        c.buffer_size = 3;
        c.block_size = 2;
        c.queue_size = 4321;
        c.save_as_text = 1;
        Windows w(c);
        QVERIFY(!w.form2->isVisible());
        w.form1->show();
        w.form1->ToolButton7Click();
        QVERIFY(w.form2->isVisible());
        // Not modal but on top: the main window stays usable while the dialog remains in sight.
        QVERIFY(!w.form2->isModal());
        QVERIFY(w.form2->windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(w.form2->windowTitle(), QStringLiteral("Nastavení"));
        QCOMPARE(w.page(), QStringLiteral("TabSheet1"));
        // secure_mode 1 must select the second radio button and leave the first one off.
        QVERIFY(w.get<QRadioButton>("RadioButton2")->isChecked());
        QVERIFY(!w.get<QRadioButton>("RadioButton1")->isChecked());
        QCOMPARE(w.get<QLineEdit>("Edit1")->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(w.box("ComboBox6"), QString::number(w.config.port));
        QCOMPARE(w.box("ComboBox3"), QStringLiteral("7"));
        QCOMPARE(w.box("ComboBox4"), QStringLiteral("333"));
        QCOMPARE(w.box("ComboBox2"), QStringLiteral("3"));
        QCOMPARE(w.box("ComboBox8"), QStringLiteral("2"));
        QCOMPARE(w.box("ComboBox7"), QStringLiteral("4321"));
        QVERIFY(w.get<QCheckBox>("CheckBox5")->isChecked());
        // The menu item opens it as the toolbar button does; a second time changes nothing.
        w.form2->hide();
        w.form1->findChild<QAction*>(QStringLiteral("Settings2"))->trigger();
        QVERIFY(w.form2->isVisible());
        w.form1->ToolButton7Click();
        QVERIFY(w.form2->isVisible());
    }

    void PagesListsAndButtonsAreAsDesigned() {
        Windows w;
        w.form1->ToolButton7Click();
        // The positions and sizes compared at the end are only settled once the window has been
        // laid out and shown.
        QVERIFY(QTest::qWaitForWindowExposed(w.form2));
        auto* pages = w.get<QTabWidget>("PageControl1");
        const QStringList tabs = {QStringLiteral("Nastavení programu"), QStringLiteral("UDP přenos"),
                                  QStringLiteral("Zabezpečený přenos"), QStringLiteral("Fronta")};
        const QStringList headings = {QStringLiteral("Nastavení připojení:"), QStringLiteral("UDP přenos:"),
                                      QStringLiteral("Zabezpečený přenos:"), QStringLiteral("Nastavení fronty:")};
        // Checked before the loop, which indexes pages, tabs and headings by the same i up to 4.
        QCOMPARE(pages->count(), 4);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(pages->tabText(i), tabs[i]);
            QCOMPARE(pages->widget(i)->objectName(), QStringLiteral("TabSheet%1").arg(i + 1));
            QCOMPARE(pages->widget(i)->findChild<QLabel*>(QStringLiteral("TabSheet%1_Heading").arg(i + 1))->text(),
                     headings[i]);
        }
        // Returns the entries of a box, with an extra marker at the end when it is not editable.
        // One list comparison therefore checks the entries, their order and that free text can be
        // typed.
        auto items = [&w](const char* name) {
            QStringList list;
            QComboBox* b = w.get<QComboBox>(name);
            for (int i = 0; i < b->count(); ++i) list << b->itemText(i);
            if (!b->isEditable()) list << QStringLiteral("(not editable)");
            return list;
        };
        QCOMPARE(items("ComboBox6"), QStringList({"32222"}));
        QCOMPARE(items("ComboBox3"), QStringList({"10", "50", "100", "150", "200", "500", "1000"}));
        QCOMPARE(items("ComboBox4"), QStringList({"250", "450", "650", "750", "850", "950", "1250", "1400"}));
        // The last entry is empty. It can be chosen, but OK refuses an empty buffer size with the
        // integer message; the "empty buffer item" row below covers that.
        QCOMPARE(items("ComboBox2"), QStringList({"1", "5", "10", "18", "27", "50", ""}));
        QCOMPARE(items("ComboBox8"), QStringList({"1", "5", "10", "18", "27", "50", ""}));
        QCOMPARE(items("ComboBox7"), QStringList({"1000", "10000", "100000", "1000000", "2000000"}));
        QCOMPARE(w.get<QRadioButton>("RadioButton1")->text(), QStringLiteral("UDP přenos"));
        QCOMPARE(w.get<QRadioButton>("RadioButton2")->text(), QStringLiteral("Zabezpečený přenos"));
        QCOMPARE(w.get<QCheckBox>("CheckBox5")->text(), QStringLiteral("Uložit jako textový soubor"));
        QCOMPARE(w.get<QLabel>("GroupBoxInfo1_Text")->text(),
                 QStringLiteral("UDP přenos: není zaručeno, že odeslaná data skutečně dorazí. Vhodné pro rychlou "
                                "Point-to-Point komunikaci.\nZabezpečený přenos: Je zajištěno, že odeslaná data "
                                "skutečne dorazí do cíle ve správném pořadí. Vhodné pro internetovou komunikaci."));
        QCOMPARE(w.get<QLabel>("GroupBoxInfo4_Text")->text(),
                 QStringLiteral("Velikost fronty je vhodné nastavit s ohledem na velikost operační paměti. Udava "
                                "pocet paketu, ktere se do fronty vejdou."));
        const struct {
            const char* name;
            const char* text;
        } buttons[] = {{"Button3", "Default"}, {"Button1", "OK"}, {"Button2", "Cancel"}};
        for (const auto& b : buttons) {
            QPushButton* button = w.get<QPushButton>(b.name);
            QCOMPARE(button->text(), QString::fromLatin1(b.text));
            // Neither Enter nor Esc presses a button.
            QVERIFY(!button->isDefault());
            QVERIFY(!button->autoDefault());
        }
        // The buttons stand from left to right as Default, OK, Cancel.
        QVERIFY(w.get<QPushButton>("Button3")->x() < w.get<QPushButton>("Button1")->x());
        QVERIFY(w.get<QPushButton>("Button1")->x() < w.get<QPushButton>("Button2")->x());
        // Equal minimum and maximum sizes mean the user cannot resize the dialog. It may come out
        // larger than the design size, but not smaller.
        QCOMPARE(w.form2->minimumSize(), w.form2->maximumSize());
        QVERIFY(w.form2->width() >= kForm2DesignWidthPx && w.form2->height() >= kForm2DesignHeightPx);
    }

    void NoTextIsCut() {
        Windows w;
        w.form1->show();
        w.form1->ToolButton7Click();
        QVERIFY(QTest::qWaitForWindowExposed(w.form2));
        VERIFY_NO_CUT_TEXTS(CutTextsOnAllPages(w.form2));
    }

    void ValuesOutsideTheListsApplyAsTyped() {
        Windows w;
        // Picked while the main window already holds its own port, so the two numbers differ and
        // the move from one to the other can be seen.
        const std::uint16_t new_port = FreeUdpPort();
        w.form1->ToolButton7Click();
        w.type("ComboBox6", QString::number(new_port));
        w.type("ComboBox7", QStringLiteral("5000"));
        // Leading blanks are skipped and $ marks a hexadecimal number, so this reads as 16, the
        // delay checked below.
        w.type("ComboBox3", QStringLiteral("  $10"));
        w.form2->Button1Click();
        // No message box came up, so all the typed numbers were accepted although none of them is
        // a list entry.
        QCOMPARE(w.boxes.texts, QStringList());
        QVERIFY(!w.form2->isVisible());
        QCOMPARE(w.form1->settings().port.load(), std::int32_t{new_port});
        QCOMPARE(w.form1->settings().queue_size.load(), 5000);
        QCOMPARE(w.form1->settings().packet_delay.load(), 16);
        // Rebound to the new port; the old one is free again.
        QVERIFY(w.form1->endpoint().is_open());
        QCOMPARE(w.form1->endpoint().port(), new_port);
        // Asks the system rather than the endpoint: the new port must really be bound and the old
        // one really given up.
        QVERIFY(!PortFree(new_port));
        QVERIFY(PortFree(w.config.port));
    }

    void DefaultFillsTheFieldsAndCancelDropsThem() {
        Config c;
        // Differs from the built-in 850, so the field and the setting can be told apart after
        // Default.
        c.packet_length = 1111;
        Windows w(c);
        w.form1->ToolButton7Click();
        w.form2->Button3Click();
        QVERIFY(w.form2->isVisible());
        // The fields show the built-in values; nothing is applied yet.
        QCOMPARE(w.box("ComboBox4"), QStringLiteral("850"));
        QCOMPARE(w.box("ComboBox6"), QStringLiteral("32222"));
        QCOMPARE(w.get<QLineEdit>("Edit1")->text(), QString::fromLatin1(kDefaultTargetIp));
        Settings& s = w.form1->settings();
        // The field already reads 850 here while the setting still holds 1111: Button3Click writes
        // to the controls only.
        QCOMPARE(s.packet_length.load(), 1111);
        QCOMPARE(s.target_ip, std::string("127.0.0.1"));
        w.form2->Button2Click();
        QVERIFY(!w.form2->isVisible());
        QCOMPARE(s.packet_length.load(), 1111);
        QCOMPARE(s.port.load(), w.config.port);
        // Cancel fills the fields from the settings again, even though the dialog is now hidden,
        // so the next showing starts from what is in force.
        QCOMPARE(w.box("ComboBox4"), QStringLiteral("1111"));
        // What the user reads names the target the datagrams still go to.
        w.form1->Timer1Timer();
        QCOMPARE(w.form1->findChild<QLabel*>(QStringLiteral("StatusBar1_Panel1"))->text(),
                 QStringLiteral("Cílová adresa: 127.0.0.1:%1").arg(w.config.port));
        // The socket must not have been touched: same port, same peer, still bound. peer_ip() is
        // in network byte order, hence the htonl on the expected value.
        QCOMPARE(w.form1->endpoint().port(), std::uint16_t(w.config.port));
        QCOMPARE(w.form1->endpoint().peer_ip(), htonl(INADDR_LOOPBACK));
        QVERIFY(!PortFree(w.config.port));
    }

    void DefaultThenOkAppliesTheFields() {
        Config c;
        // Both values differ from the built-in ones, so 850 and 10000 at the end can only have
        // come from Default by way of OK.
        c.packet_length = 1111;
        c.queue_size = 77;
        Windows w(c);
        w.form1->ToolButton7Click();
        w.form2->Button3Click();
        // This test's own target and port instead of the built-in ones, the rest as Default put it.
        w.get<QLineEdit>("Edit1")->setText(QStringLiteral("127.0.0.1"));
        // Typed over the 32222 that Default put there, which another program on the machine might
        // be using.
        w.type("ComboBox6", QString::number(w.config.port));
        w.form2->Button1Click();
        QVERIFY(!w.form2->isVisible());
        QCOMPARE(w.boxes.texts, QStringList());
        Settings& s = w.form1->settings();
        QCOMPARE(s.packet_length.load(), 850);
        QCOMPARE(s.queue_size.load(), 10000);
        QVERIFY(w.form1->endpoint().is_open());
    }

    // The two ways out differ: the close box only hides the dialog, while Cancel also refills the
    // fields from the settings. Neither applies anything.
    void CancelDropsTheEditsAndTheCloseBoxKeepsThem() {
        Windows w;
        w.form1->ToolButton7Click();
        w.type("ComboBox4", QStringLiteral("1400"));
        w.form2->close();
        QVERIFY(!w.form2->isVisible());
        QCOMPARE(w.form1->settings().packet_length.load(), 850);
        w.form1->ToolButton7Click();
        // Showing the dialog does not refill it: the field still has the unapplied 1400 while the
        // setting is 850. Reloading the fields on every opening would break this.
        QCOMPARE(w.box("ComboBox4"), QStringLiteral("1400"));
        w.form2->Button2Click();
        QCOMPARE(w.box("ComboBox4"), QStringLiteral("850"));
        QCOMPARE(w.form1->settings().packet_length.load(), 850);
    }

    void OkWithNothingChangedReopensTheSocket() {
        // The port is held by another socket at start, so the window has none.
        HeldPort other(0);
        QVERIFY(other.bound());
        Config c;
        // The window is told to use the very port that `other` is holding, so its bind at start
        // must fail.
        c.port = other.port();
        Windows w(c);
        QCOMPARE(w.boxes.texts, QStringList{QStringLiteral("Problém s pojmenováním soketu!")});
        // Has to come before OK, or the reopening would meet the same occupied port.
        other.Release();
        w.form1->ToolButton7Click();
        w.form2->Button1Click();
        QVERIFY(!w.form2->isVisible());
        // Still only the message from the start: the reopening raised no second one.
        QCOMPARE(w.boxes.texts.size(), 1);
        // No field was edited, yet the socket is open now. An OK that skipped the socket when the
        // settings are unchanged would leave the user without a way to recover here.
        QVERIFY(w.form1->endpoint().is_open());
        QVERIFY2(!PortFree(c.port), "the reopened socket holds the port");
        // The receiver goes on with the new socket: a datagram to ourselves is queued.
        const char hello[] = "hi";
        // The target is this program's own address and port, so the two bytes come back to its own
        // receiver.
        QCOMPARE(w.form1->endpoint().SendRawDatagram(hello, 2), ssize_t{2});
        // Polls for up to 30 seconds while events keep running. The lock is taken inside the
        // lambda and dropped after each look, so the receiver can get at the queue between two
        // polls.
        QTRY_VERIFY_WITH_TIMEOUT(([&w] {
                                     std::lock_guard lock(w.form1->link().link_lock);
                                     return w.form1->link().receive_queue.count() == 1;
                                 }()),
                                 30000);
    }

    void NotANumberChangesNothing_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("typed");
        QTest::newRow("letters in the port") << QStringLiteral("ComboBox6") << QStringLiteral("12ab");
        QTest::newRow("empty buffer item") << QStringLiteral("ComboBox2") << QString();
        // One more than 2147483647, the largest signed 32-bit value: all digits, and still not a
        // valid integer here.
        QTest::newRow("beyond 32 bits") << QStringLiteral("ComboBox6") << QStringLiteral("2147483648");
        QTest::newRow("letters in the queue size") << QStringLiteral("ComboBox7") << QStringLiteral("abc");
    }

    // OK is all or nothing. Several valid edits are made next to one bad value, and none of them
    // may reach the settings, so every field has to be converted before the first setting is
    // written.
    void NotANumberChangesNothing() {
        QFETCH(QString, box);
        QFETCH(QString, typed);
        Windows w;
        Settings& s = w.form1->settings();
        w.form1->ToolButton7Click();
        w.get<QRadioButton>("RadioButton2")->click();
        w.get<QLineEdit>("Edit1")->setText(QStringLiteral("127.0.0.2"));
        // A valid edit that a half-applied OK would reveal as a queue size of 777. The row whose
        // bad text goes into this same box leaves it out.
        if (box != QStringLiteral("ComboBox7")) w.type("ComboBox7", QStringLiteral("777"));
        w.type(qPrintable(box), typed);
        w.get<QCheckBox>("CheckBox5")->setChecked(true);
        w.form2->Button1Click();

        // Exactly one message, quoting the text as typed; for the empty row it begins with two
        // quotes and nothing between them.
        QCOMPARE(w.boxes.texts, QStringList{QStringLiteral("'%1' není platné celé číslo.").arg(typed)});
        // The dialog stays open, so the user can correct the value.
        QVERIFY(w.form2->isVisible());
        // Nothing applied, and the endpoint is as it was.
        QCOMPARE(s.secure_mode.load(), false);
        QCOMPARE(s.target_ip, std::string("127.0.0.1"));
        QCOMPARE(s.port.load(), w.config.port);
        QCOMPARE(s.queue_size.load(), 10000);
        QCOMPARE(s.save_as_text.load(), false);
        QVERIFY(w.form1->endpoint().is_open());
        QCOMPARE(w.form1->endpoint().port(), std::uint16_t(w.config.port));
        QCOMPARE(w.form1->endpoint().peer_ip(), htonl(INADDR_LOOPBACK));

        // Cancel: the program still hears; a text sent to itself arrives.
        w.form2->Button2Click();
        w.form1->findChild<QPlainTextEdit*>(QStringLiteral("Memo2"))->setPlainText(QStringLiteral("hi"));
        // The target is still the program's own address and port, so the text must turn up in its
        // own receive queue. This shows that the receiver survived the refused OK.
        w.form1->SpeedButton3Click();
        QTRY_VERIFY_WITH_TIMEOUT(([&w] {
                                     std::lock_guard lock(w.form1->link().link_lock);
                                     return w.form1->link().receive_queue.count() == 1;
                                 }()),
                                 30000);

        // Corrected, OK completes: everything applied, the socket open again.
        w.form1->ToolButton7Click();
        // All edits are made again because Cancel put the old values back into the fields.
        w.get<QRadioButton>("RadioButton2")->click();
        w.get<QLineEdit>("Edit1")->setText(QStringLiteral("127.0.0.2"));
        w.type("ComboBox7", QStringLiteral("777"));
        w.get<QCheckBox>("CheckBox5")->setChecked(true);
        w.form2->Button1Click();
        // The one message is that of the refused OK; the second OK added none.
        QCOMPARE(w.boxes.texts.size(), 1);
        QVERIFY(!w.form2->isVisible());
        QCOMPARE(s.secure_mode.load(), true);
        QCOMPARE(s.queue_size.load(), 777);
        QCOMPARE(s.save_as_text.load(), true);
        QVERIFY(w.form1->endpoint().is_open());
        QCOMPARE(w.form1->endpoint().peer_ip(), htonl(0x7F000002));
    }

    void ItIsADialogWithNamedControlsThatTheKeyboardOpensAndEscCloses() {
        Windows w;
        w.form1->show();
        // Qt delivers a shortcut only in the active window, so the key press below would be lost
        // without this wait.
        QVERIFY(QTest::qWaitForWindowActive(w.form1.get()));
        // Ctrl+, opens it, as settings open in most desktop programs.
        QTest::keyClick(w.form1.get(), Qt::Key_Comma, Qt::ControlModifier);
        QVERIFY(w.form2->isVisible());
        QVERIFY(!w.form2->isModal());
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w.form2);
        QVERIFY(iface);
        QCOMPARE(iface->role(), QAccessible::Dialog);
        QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Nastavení"));
        // Every field is announced by its caption.
        QStringList unnamed;
        auto* pages = w.get<QTabWidget>("PageControl1");
        // Controls on a page that is not current do not count as visible, so each page is brought
        // to the front in turn and searched.
        for (int i = 0; i < pages->count(); ++i) {
            pages->setCurrentIndex(i);
            for (QWidget* c : w.form2->findChildren<QWidget*>()) {
                // Skips what is hidden on the current page, and also the inner parts of a combo
                // box, such as its line edit, because the box itself is checked for a name.
                if (!c->isVisibleTo(w.form2) || qobject_cast<QComboBox*>(c->parentWidget())) continue;
                if (!(qobject_cast<QAbstractButton*>(c) || qobject_cast<QComboBox*>(c) || qobject_cast<QLineEdit*>(c) ||
                      qobject_cast<QTreeWidget*>(c)))
                    continue;
                QAccessibleInterface* ci = QAccessible::queryAccessibleInterface(c);
                // Collects every offender instead of stopping at the first, so one failure lists
                // all controls that lack a name.
                if (!ci || ci->text(QAccessible::Name).isEmpty()) unnamed << c->objectName();
            }
        }
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));
        // An editable box is read out by its value, and labelled by its caption.
        QStringList labels;
        // Each relation is a pair whose first part is the accessible object on the other side,
        // here the label that captions the box.
        for (const auto& rel : QAccessible::queryAccessibleInterface(w.get<QComboBox>("ComboBox4"))
                                   ->relations(QAccessible::Label))
            labels << rel.first->text(QAccessible::Name);
        QVERIFY2(labels.contains(QStringLiteral("Maximální délka UDP paketu:")), qPrintable(labels.join(", ")));
        // Esc is Cancel: the edit is dropped, nothing applied.
        pages->setCurrentIndex(1);
        w.type("ComboBox4", QStringLiteral("1400"));
        // Sent to the box being edited, not to the dialog: the key has to pass up through the box
        // for Esc to work while typing.
        QTest::keyClick(w.get<QComboBox>("ComboBox4"), Qt::Key_Escape);
        QVERIFY(!w.form2->isVisible());
        QCOMPARE(w.form1->settings().packet_length.load(), 850);
        QCOMPARE(w.box("ComboBox4"), QStringLiteral("850"));
    }

    // Node captions are not tab captions (the queue's node reads "Nastavení Fronty", its tab
    // "Fronta"), so each row pairs a node's exact text with the object name of its page.
    void TreeNodeShowsItsPage_data() {
        QTest::addColumn<QString>("node");
        QTest::addColumn<QString>("page");
        QTest::newRow("root") << QStringLiteral("Nastavení programu") << QStringLiteral("TabSheet1");
        QTest::newRow("udp") << QStringLiteral("UDP přenos") << QStringLiteral("TabSheet2");
        QTest::newRow("secured") << QStringLiteral("Bezpečený přenos") << QStringLiteral("TabSheet3");
        QTest::newRow("queue") << QStringLiteral("Nastavení Fronty") << QStringLiteral("TabSheet4");
    }

    void TreeNodeShowsItsPage() {
        QFETCH(QString, node);
        QFETCH(QString, page);
        Windows w;
        w.form1->ToolButton7Click();
        QVERIFY(QTest::qWaitForWindowExposed(w.form2));
        auto* tree = w.get<QTreeWidget>("TreeView1");
        // A precondition for the click below: a child of a collapsed node has no rectangle to
        // click on.
        QVERIFY2(tree->topLevelItem(0)->isExpanded(), "the tree opens fully expanded");
        // Start from another page, so the click has something to change.
        w.get<QTabWidget>("PageControl1")->setCurrentIndex(page == QStringLiteral("TabSheet4") ? 0 : 3);
        // The recursive flag is needed because all nodes but the root are children, and a plain
        // search looks at the top level only.
        const QList<QTreeWidgetItem*> found = tree->findItems(node, Qt::MatchExactly | Qt::MatchRecursive);
        QCOMPARE(found.size(), 1);
        // Item rectangles are in the viewport's coordinates, so the click goes to the viewport and
        // not to the tree widget.
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(found.first()).center());
        QCOMPARE(w.page(), page);
        // The page and the tree's choice stay for the next showing.
        w.form2->Button2Click();
        w.form1->ToolButton7Click();
        // Here the fields and the page part ways: Cancel resets the fields but not the page.
        QCOMPARE(w.page(), page);
        QCOMPARE(tree->currentItem(), found.first());
    }

    void TreeWithoutSelectionChangesNothingAndCountsCollapsedNodes() {
        Windows w;
        auto* tree = w.get<QTreeWidget>("TreeView1");
        auto* pages = w.get<QTabWidget>("PageControl1");
        pages->setCurrentIndex(2);
        tree->setCurrentItem(nullptr);
        // Called directly, since the case is a click that leaves no node chosen. The page must
        // stay at index 2 rather than fall back to the first.
        w.form2->TreeView1Click();
        QCOMPARE(pages->currentIndex(), 2);
        // Positions count over the whole tree, whether the root is expanded or not.
        tree->collapseAll();
        // The root has position 0 and its children 1, 2 and 3, so child(2) is position 3, which is
        // TabSheet4. Counting only visible rows would go wrong here, as the root is collapsed.
        tree->setCurrentItem(tree->topLevelItem(0)->child(2));
        w.form2->TreeView1Click();
        QCOMPARE(w.page(), QStringLiteral("TabSheet4"));
        // Choosing a page by its tab leaves the tree alone.
        pages->setCurrentIndex(0);
        // The link runs one way, from tree to pages: the queue's node stays current although the
        // first page is shown.
        QCOMPARE(tree->currentItem(), tree->topLevelItem(0)->child(2));
    }
};

// The class is defined in this source file, so the generated moc code has to be included here,
// after the definition.
QTEST_MAIN(Form2Test)
#include "form2_test.moc"
