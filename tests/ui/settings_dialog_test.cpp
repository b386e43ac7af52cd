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

#include "app/event_text.h"
#include "text_fit.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"
#include "ui_test_support.h"

using namespace uitest;

namespace {

// The program's two windows, created as the program entry creates them.
struct Windows {
    // Members are built in this order: the directory and the message capture must exist before the
    // main window, which reads its configuration and may show a box while it is constructed.
    StartDir dir;
    MessageCapture boxes;
    Config config;
    std::unique_ptr<MainWindow> main_window;
    // Not owned here: the dialog gets the main window as its parent and goes with it.
    SettingsDialog* settings_dialog = nullptr;

    explicit Windows(Config c = {}) : config(c) {
        // Port 0 asks for a free one, so tests do not fight over a fixed port. The choice is
        // stored in config, where the tests read the real number; a test that sets its own port
        // keeps it.
        if (config.port == 0) config.port = FreeUdpPort();
        // Must come before the main window is created, because that loads the file.
        dir.WriteConfig(config);
        main_window = std::make_unique<MainWindow>();
        // The dialog needs the main window's application object, so it comes second and is then
        // handed back, which lets onSettingsClicked() open it.
        settings_dialog = new SettingsDialog(main_window->application(), main_window.get());
        main_window->SetSettingsDialog(settings_dialog);
    }
    // The window closes before any member is destroyed, so the directory and the message capture
    // still exist for whatever it does on the way out, whatever the order of the members.
    ~Windows() { main_window.reset(); }

    // Finds a control by type and object name. A missing one ends the whole test program through
    // qFatal, so callers use the result without a null check; QVERIFY could not be used here,
    // since it returns without a value.
    template <class T>
    T* get(const char* name) const {
        T* w = settings_dialog->findChild<T*>(QString::fromLatin1(name));
        if (!w) qFatal("no control %s", name);
        return w;
    }
    QString box(const char* name) const { return get<QComboBox>(name)->currentText(); }
    // Replaces the text with key presses, as a user does, so the box's own input handling takes
    // part. An empty text sends no keys after Delete and leaves the box empty, which the "empty
    // buffer item" row needs.
    void type(const char* name, const QString& text) const {
        QComboBox* b = get<QComboBox>(name);
        b->lineEdit()->selectAll();
        QTest::keyClick(b->lineEdit(), Qt::Key_Delete);
        QTest::keyClicks(b->lineEdit(), text);
    }
    // Gives the object name of the current page, which stays clear of the visible tab titles.
    QString page() const { return get<QTabWidget>("settings_pages")->currentWidget()->objectName(); }
};

}  // namespace

class SettingsDialogTest : public QObject {
    Q_OBJECT

private slots:
    void CreatedHiddenAndOpenedWithTheLoadedSettings() {
        Config c;
        // Every value set here differs from its default, such as 850 for the length or 10000 for
        // the queue, so a field that was not loaded is caught.
        c.secure_mode = 1;
        c.packet_delay = 7;
        c.packet_length = 333;
        c.buffer_size = 3;
        c.block_size = 2;
        c.queue_size = 4321;
        c.save_as_text = 1;
        Windows w(c);
        QVERIFY(!w.settings_dialog->isVisible());
        w.main_window->show();
        w.main_window->onSettingsClicked();
        QVERIFY(w.settings_dialog->isVisible());
        // Not modal, so the main window stays usable; the stay-on-top flag keeps the dialog from
        // vanishing behind it.
        QVERIFY(!w.settings_dialog->isModal());
        QVERIFY(w.settings_dialog->windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(w.settings_dialog->windowTitle(), QStringLiteral("Nastavení"));
        QCOMPARE(w.page(), QStringLiteral("program_page"));
        // secure_mode 1 selects the reliable transfer; the two radio buttons must exclude each
        // other.
        QVERIFY(w.get<QRadioButton>("reliable_radio")->isChecked());
        QVERIFY(!w.get<QRadioButton>("plain_udp_radio")->isChecked());
        // The test leaves the target alone, so this is the loopback address that the test's Config
        // starts with.
        QCOMPARE(w.get<QLineEdit>("target_ip_edit")->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(w.box("port_combo"), QString::number(w.config.port));
        QCOMPARE(w.box("packet_delay_combo"), QStringLiteral("7"));
        QCOMPARE(w.box("packet_length_combo"), QStringLiteral("333"));
        QCOMPARE(w.box("buffer_size_combo"), QStringLiteral("3"));
        QCOMPARE(w.box("block_size_combo"), QStringLiteral("2"));
        QCOMPARE(w.box("queue_size_combo"), QStringLiteral("4321"));
        QVERIFY(w.get<QCheckBox>("save_as_text_check")->isChecked());
        // The menu item opens it as the toolbar button does; a second time changes nothing.
        w.settings_dialog->hide();
        w.main_window->findChild<QAction*>(QStringLiteral("settings_action"))->trigger();
        QVERIFY(w.settings_dialog->isVisible());
        // Called while the dialog is already open: it must stay open and not toggle.
        w.main_window->onSettingsClicked();
        QVERIFY(w.settings_dialog->isVisible());
    }

    void PagesListsAndButtonsAreAsDesigned() {
        Windows w;
        w.main_window->onSettingsClicked();
        // The positions and sizes compared below are settled only once the window has been laid
        // out and exposed.
        QVERIFY(QTest::qWaitForWindowExposed(w.settings_dialog));
        auto* pages = w.get<QTabWidget>("settings_pages");
        const QStringList tabs = {QStringLiteral("Nastavení programu"), QStringLiteral("UDP přenos"),
                                  QStringLiteral("Zabezpečený přenos"), QStringLiteral("Fronta")};
        const QStringList headings = {QStringLiteral("Nastavení připojení:"), QStringLiteral("UDP přenos:"),
                                      QStringLiteral("Zabezpečený přenos:"), QStringLiteral("Nastavení fronty:")};
        // These names serve twice: as the object name of the page and, with "_heading" added, as
        // that of its heading label.
        const char* const kPageNames[] = {"program_page", "plain_udp_page", "reliable_page", "queue_page"};
        QCOMPARE(pages->count(), 4);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(pages->tabText(i), tabs[i]);
            QCOMPARE(pages->widget(i)->objectName(), QString::fromLatin1(kPageNames[i]));
            QCOMPARE(pages->widget(i)
                         ->findChild<QLabel*>(QString::fromLatin1(kPageNames[i]) + QStringLiteral("_heading"))
                         ->text(),
                     headings[i]);
        }
        // Collects the entries of a box and adds a marker if it cannot be edited. One comparison
        // thus checks the entries, their order and that the user may type another value.
        auto items = [&w](const char* name) {
            QStringList list;
            QComboBox* b = w.get<QComboBox>(name);
            for (int i = 0; i < b->count(); ++i) list << b->itemText(i);
            if (!b->isEditable()) list << QStringLiteral("(not editable)");
            return list;
        };
        QCOMPARE(items("port_combo"), QStringList({"32222"}));
        QCOMPARE(items("packet_delay_combo"), QStringList({"10", "50", "100", "150", "200", "500", "1000"}));
        QCOMPARE(items("packet_length_combo"), QStringList({"250", "450", "650", "750", "850", "950", "1250", "1400"}));
        // The last entry is empty. Choosing it is allowed, but OK then refuses it as not a number,
        // as NotANumberChangesNothing shows.
        QCOMPARE(items("buffer_size_combo"), QStringList({"1", "5", "10", "18", "27", "50", ""}));
        QCOMPARE(items("block_size_combo"), QStringList({"1", "5", "10", "18", "27", "50", ""}));
        QCOMPARE(items("queue_size_combo"), QStringList({"1000", "10000", "100000", "1000000", "2000000"}));
        QCOMPARE(w.get<QRadioButton>("plain_udp_radio")->text(), QStringLiteral("UDP přenos"));
        QCOMPARE(w.get<QRadioButton>("reliable_radio")->text(), QStringLiteral("Zabezpečený přenos"));
        QCOMPARE(w.get<QCheckBox>("save_as_text_check")->text(), QStringLiteral("Uložit jako textový soubor"));
        QCOMPARE(w.get<QLabel>("program_info_group_text")->text(),
                 QStringLiteral("UDP přenos: není zaručeno, že odeslaná data skutečně dorazí. Vhodné pro rychlou "
                                "Point-to-Point komunikaci.\nZabezpečený přenos: Je zajištěno, že odeslaná data "
                                "skutečne dorazí do cíle ve správném pořadí. Vhodné pro internetovou komunikaci."));
        QCOMPARE(w.get<QLabel>("queue_info_group_text")->text(),
                 QStringLiteral("Velikost fronty je vhodné nastavit s ohledem na velikost operační paměti. Udava "
                                "pocet paketu, ktere se do fronty vejdou."));
        const struct {
            const char* name;
            const char* text;
        } buttons[] = {{"default_button", "Default"}, {"ok_button", "OK"}, {"cancel_button", "Cancel"}};
        for (const auto& b : buttons) {
            QPushButton* button = w.get<QPushButton>(b.name);
            QCOMPARE(button->text(), QString::fromLatin1(b.text));
            // Neither Enter nor Esc presses a button.
            QVERIFY(!button->isDefault());
            QVERIFY(!button->autoDefault());
        }
        // Checks the order from left to right: Default, OK, Cancel.
        QVERIFY(w.get<QPushButton>("default_button")->x() < w.get<QPushButton>("ok_button")->x());
        QVERIFY(w.get<QPushButton>("ok_button")->x() < w.get<QPushButton>("cancel_button")->x());
        // Equal minimum and maximum mean that the user cannot resize the dialog.
        QCOMPARE(w.settings_dialog->minimumSize(), w.settings_dialog->maximumSize());
        // The design size is a lower limit, so the dialog may be larger where the fonts need more
        // room.
        QVERIFY(w.settings_dialog->width() >= kSettingsDialogDesignWidthPx &&
                w.settings_dialog->height() >= kSettingsDialogDesignHeightPx);
    }

    void NoTextIsCut() {
        Windows w;
        w.main_window->show();
        w.main_window->onSettingsClicked();
        // Texts can be measured against their controls only after the real layout has been done.
        QVERIFY(QTest::qWaitForWindowExposed(w.settings_dialog));
        VERIFY_NO_CUT_TEXTS(CutTextsOnAllPages(w.settings_dialog));
    }

    void ValuesOutsideTheListsApplyAsTyped() {
        Windows w;
        // Asked for after the window has bound its own port, so the new number cannot be the old
        // one.
        const std::uint16_t new_port = FreeUdpPort();
        w.main_window->onSettingsClicked();
        w.type("port_combo", QString::number(new_port));
        w.type("queue_size_combo", QStringLiteral("5000"));
        // Leading spaces are accepted and the dollar sign marks hexadecimal: "  $10" is 0x10, so
        // the delay becomes 16.
        w.type("packet_delay_combo", QStringLiteral("  $10"));
        w.settings_dialog->onOkClicked();
        // No message box means that every field was converted.
        QCOMPARE(w.boxes.texts, QStringList());
        QVERIFY(!w.settings_dialog->isVisible());
        // QCOMPARE wants both sides of one type, so the 16-bit port is widened to the type of the
        // setting.
        QCOMPARE(w.main_window->settings().port.load(), std::int32_t{new_port});
        QCOMPARE(w.main_window->settings().queue_size.load(), 5000);
        QCOMPARE(w.main_window->settings().packet_delay.load(), 16);
        // Rebound to the new port; the old one is free again.
        QVERIFY(w.main_window->endpoint().is_open());
        QCOMPARE(w.main_window->endpoint().port(), new_port);
        // A port that is not free shows that a socket really holds it, not only that the endpoint
        // reports the number.
        QVERIFY(!PortFree(new_port));
        QVERIFY(PortFree(w.config.port));
    }

    void DefaultFillsTheFieldsAndCancelDropsThem() {
        Config c;
        // Neither the built-in 850 nor a list entry, so it is clear which source a field was
        // filled from.
        c.packet_length = 1111;
        Windows w(c);
        w.main_window->onSettingsClicked();
        w.settings_dialog->onDefaultClicked();
        QVERIFY(w.settings_dialog->isVisible());
        // The fields show the built-in values; nothing is applied yet.
        QCOMPARE(w.box("packet_length_combo"), QStringLiteral("850"));
        QCOMPARE(w.box("port_combo"), QStringLiteral("32222"));
        QCOMPARE(w.get<QLineEdit>("target_ip_edit")->text(), QString::fromLatin1(kDefaultTargetIp));
        Settings& s = w.main_window->settings();
        QCOMPARE(s.packet_length.load(), 1111);
        // The field already names the built-in target while the setting keeps the old one.
        QCOMPARE(s.target_ip, std::string("127.0.0.1"));
        w.settings_dialog->onCancelClicked();
        QVERIFY(!w.settings_dialog->isVisible());
        QCOMPARE(s.packet_length.load(), 1111);
        QCOMPARE(s.port.load(), w.config.port);
        // Cancel also puts the stored values back into the fields, so the next opening does not
        // show the dropped ones.
        QCOMPARE(w.box("packet_length_combo"), QStringLiteral("1111"));
        // What the user reads names the target the datagrams still go to.
        w.main_window->onRefreshTimer();
        // The status text is written by the refresh slot, which is called by hand above so that
        // the test need not wait for the timer.
        QCOMPARE(w.main_window->findChild<QLabel*>(QStringLiteral("status_panel_1"))->text(),
                 QStringLiteral("Cílová adresa: 127.0.0.1:%1").arg(w.config.port));
        QCOMPARE(w.main_window->endpoint().port(), std::uint16_t(w.config.port));
        // The endpoint keeps the address in network byte order, while INADDR_LOOPBACK is in host
        // order, hence htonl.
        QCOMPARE(w.main_window->endpoint().peer_ip(), htonl(INADDR_LOOPBACK));
        // The socket was neither closed nor moved while the dialog was open.
        QVERIFY(!PortFree(w.config.port));
    }

    void DefaultThenOkAppliesTheFields() {
        Config c;
        c.packet_length = 1111;
        // Like the 1111 above, a value that Default must replace: 77 becomes 10000 once OK is
        // pressed.
        c.queue_size = 77;
        Windows w(c);
        w.main_window->onSettingsClicked();
        w.settings_dialog->onDefaultClicked();
        // This test's own target and port instead of the built-in ones, the rest as Default put it.
        w.get<QLineEdit>("target_ip_edit")->setText(QStringLiteral("127.0.0.1"));
        // The same port the window already uses, so OK has to end with an open socket on an
        // unchanged number.
        w.type("port_combo", QString::number(w.config.port));
        w.settings_dialog->onOkClicked();
        QVERIFY(!w.settings_dialog->isVisible());
        QCOMPARE(w.boxes.texts, QStringList());
        Settings& s = w.main_window->settings();
        // This and the queue size were typed by nobody, so they can only have come from Default.
        QCOMPARE(s.packet_length.load(), 850);
        QCOMPARE(s.queue_size.load(), 10000);
        QVERIFY(w.main_window->endpoint().is_open());
    }

    void CancelDropsTheEditsAndTheCloseBoxKeepsThem() {
        Windows w;
        w.main_window->onSettingsClicked();
        w.type("packet_length_combo", QStringLiteral("1400"));
        // The close box hides the dialog without applying: the setting stays 850 while the field
        // keeps 1400.
        w.settings_dialog->close();
        QVERIFY(!w.settings_dialog->isVisible());
        QCOMPARE(w.main_window->settings().packet_length.load(), 850);
        // Opening does not reload the fields, so the edit is still there; only the Cancel below
        // brings back 850.
        w.main_window->onSettingsClicked();
        QCOMPARE(w.box("packet_length_combo"), QStringLiteral("1400"));
        w.settings_dialog->onCancelClicked();
        QCOMPARE(w.box("packet_length_combo"), QStringLiteral("850"));
        QCOMPARE(w.main_window->settings().packet_length.load(), 850);
    }

    void OkWithNothingChangedReopensTheSocket() {
        // The port is held by another socket at start, so the window has none.
        HeldPort other(0);
        // HeldPort(0) takes a free port of its own choice, and other.port() tells which. The
        // configuration then names a port that is certainly taken.
        QVERIFY(other.bound());
        Config c;
        c.port = other.port();
        Windows w(c);
        // The failed bind is reported while the main window is constructed; the capture was built
        // before it and so has the message.
        QCOMPARE(w.boxes.texts, QStringList{QStringLiteral("Problém s pojmenováním soketu!")});
        // Released before OK, or the new bind would fail as the first one did.
        other.Release();
        w.main_window->onSettingsClicked();
        w.settings_dialog->onOkClicked();
        QVERIFY(!w.settings_dialog->isVisible());
        // Still only the message from the start, so OK raised none.
        QCOMPARE(w.boxes.texts.size(), 1);
        QVERIFY(w.main_window->endpoint().is_open());
        QVERIFY2(!PortFree(c.port), "the reopened socket holds the port");
        // The receiver goes on with the new socket: a datagram from the target is queued.
        SendFromTarget(static_cast<std::uint16_t>(c.port), "hi");
        // The datagram is taken in some time after it was sent, so the queue is polled for up to
        // 30 seconds. The fill must be exactly one.
        QTRY_VERIFY_WITH_TIMEOUT(([&w] { return w.main_window->link().queue_fill().datagrams == 1; }()), 30000);
    }

    void NotANumberChangesNothing_data() {
        // Each row names a field and a text that cannot be converted.
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("typed");
        QTest::newRow("letters in the port") << QStringLiteral("port_combo") << QStringLiteral("12ab");
        QTest::newRow("empty buffer item") << QStringLiteral("buffer_size_combo") << QString();
        // The largest signed 32-bit value is 2147483647, so this is the first number too large.
        QTest::newRow("beyond 32 bits") << QStringLiteral("port_combo") << QStringLiteral("2147483648");
        QTest::newRow("letters in the queue size") << QStringLiteral("queue_size_combo") << QStringLiteral("abc");
    }

    void NotANumberChangesNothing() {
        QFETCH(QString, box);
        QFETCH(QString, typed);
        Windows w;
        Settings& s = w.main_window->settings();
        w.main_window->onSettingsClicked();
        // Valid edits in other fields surround the bad one. If any of them were applied before the
        // conversion failed, the checks below would show it.
        w.get<QRadioButton>("reliable_radio")->click();
        w.get<QLineEdit>("target_ip_edit")->setText(QStringLiteral("127.0.0.2"));
        // Skipped when the queue size is the bad field itself, since the next line fills it.
        if (box != QStringLiteral("queue_size_combo")) w.type("queue_size_combo", QStringLiteral("777"));
        // The converted text is a temporary that lives until the end of this statement, which
        // covers the whole call.
        w.type(qPrintable(box), typed);
        w.get<QCheckBox>("save_as_text_check")->setChecked(true);
        w.settings_dialog->onOkClicked();

        // The message quotes the text exactly as typed; for the empty entry it starts with two
        // quotes and nothing between them.
        QCOMPARE(w.boxes.texts, QStringList{QStringLiteral("'%1' není platné celé číslo.").arg(typed)});
        // The dialog stays open so that the user can correct the field.
        QVERIFY(w.settings_dialog->isVisible());
        // Nothing applied, and the endpoint is as it was.
        QCOMPARE(s.secure_mode.load(), false);
        QCOMPARE(s.target_ip, std::string("127.0.0.1"));
        QCOMPARE(s.port.load(), w.config.port);
        // Still the default, although 777 or the bad text is in the field.
        QCOMPARE(s.queue_size.load(), 10000);
        QCOMPARE(s.save_as_text.load(), false);
        QVERIFY(w.main_window->endpoint().is_open());
        QCOMPARE(w.main_window->endpoint().port(), std::uint16_t(w.config.port));
        QCOMPARE(w.main_window->endpoint().peer_ip(), htonl(INADDR_LOOPBACK));

        // Cancel: the program still hears; a datagram from the target arrives.
        w.settings_dialog->onCancelClicked();
        SendFromTarget(static_cast<std::uint16_t>(w.config.port), "hi");
        // The one datagram shows that receiving survived the failed OK, not just that the socket
        // looks open.
        QTRY_VERIFY_WITH_TIMEOUT(([&w] { return w.main_window->link().queue_fill().datagrams == 1; }()), 30000);

        // Corrected, OK completes: everything applied, the socket open again.
        w.main_window->onSettingsClicked();
        // Cancel has put the stored values back, the bad field included, so all the edits are made
        // again.
        w.get<QRadioButton>("reliable_radio")->click();
        w.get<QLineEdit>("target_ip_edit")->setText(QStringLiteral("127.0.0.2"));
        w.type("queue_size_combo", QStringLiteral("777"));
        w.get<QCheckBox>("save_as_text_check")->setChecked(true);
        w.settings_dialog->onOkClicked();
        // The count is still one: the second OK brought no message.
        QCOMPARE(w.boxes.texts.size(), 1);
        QVERIFY(!w.settings_dialog->isVisible());
        QCOMPARE(s.secure_mode.load(), true);
        QCOMPARE(s.queue_size.load(), 777);
        QCOMPARE(s.save_as_text.load(), true);
        QVERIFY(w.main_window->endpoint().is_open());
        QCOMPARE(w.main_window->endpoint().peer_ip(), htonl(0x7F000002));
    }

    void DatagramsDroppedForAnUnresolvedTargetAreSaidOnce() {
        // Without a target every datagram is dropped; the history used to say nothing.
        Windows w;
        const auto port = static_cast<std::uint16_t>(w.config.port);
        auto set_target = [&w](const QString& target) {
            w.main_window->onSettingsClicked();
            w.get<QLineEdit>("target_ip_edit")->setText(target);
            w.settings_dialog->onOkClicked();
        };
        auto drop_lines = [&w] {
            const QString line = QString::fromStdString(
                EventText({.kind = EventKind::kUnresolvedTargetDrops, .text = "not a host name"}));
            int n = 0;
            for (const QString& l : LogLines(*w.main_window)) n += LogText(l) == line ? 1 : 0;
            return n;
        };
        set_target(QStringLiteral("not a host name"));  // refused by the resolver without asking a server
        QCOMPARE(w.main_window->endpoint().peer_ip(), 0u);
        SendFromTarget(port, "a");
        SendFromTarget(port, "b");
        QTRY_COMPARE_WITH_TIMEOUT(drop_lines(), 1, 30000);
        // Resolved again, the next datagram is queued: both earlier ones were seen, and said once.
        set_target(QStringLiteral("127.0.0.1"));
        SendFromTarget(port, "c");
        QTRY_COMPARE_WITH_TIMEOUT(w.main_window->link().queue_fill().datagrams, std::size_t{1}, 30000);
        QCOMPARE(drop_lines(), 1);
        // Unresolved once more: said again.
        set_target(QStringLiteral("not a host name"));
        SendFromTarget(port, "d");
        QTRY_COMPARE_WITH_TIMEOUT(drop_lines(), 2, 30000);
        QCOMPARE(w.main_window->link().queue_fill().datagrams, std::size_t{1});
        QCOMPARE(w.boxes.texts, QStringList());
        // A connect request cannot go out either, and says so at once.
        w.main_window->onSettingsClicked();
        w.get<QRadioButton>("reliable_radio")->click();
        w.settings_dialog->onOkClicked();
        w.main_window->onConnectClicked();
        QCOMPARE(drop_lines(), 3);
    }

    void APortOutsideSixteenBitsIsRefused_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<qint64>("value");
        QTest::newRow("zero") << QStringLiteral("0") << qint64{0};
        QTest::newRow("one past the top") << QStringLiteral("65536") << qint64{65536};
        QTest::newRow("eight digits") << QStringLiteral("99999999") << qint64{99999999};
        QTest::newRow("negative") << QStringLiteral("-1") << qint64{-1};
        QTest::newRow("hexadecimal") << QStringLiteral("0x18000") << qint64{0x18000};
    }

    void APortOutsideSixteenBitsIsRefused() {
        // Only its low 16 bits would be bound while every display showed the number typed.
        QFETCH(QString, typed);
        QFETCH(qint64, value);
        Windows w;
        w.main_window->onSettingsClicked();
        w.type("port_combo", typed);
        w.type("queue_size_combo", QStringLiteral("777"));
        w.settings_dialog->onOkClicked();
        QCOMPARE(w.boxes.texts, QStringList{QString::fromStdString(PortOutOfRangeText(value))});
        QVERIFY(w.settings_dialog->isVisible());
        QCOMPARE(w.main_window->settings().port.load(), w.config.port);
        QCOMPARE(w.main_window->settings().queue_size.load(), 10000);
        QCOMPARE(w.main_window->endpoint().port(), std::uint16_t(w.config.port));
        // The highest port is a port.
        const std::uint16_t highest = PortFree(65535) ? 65535 : static_cast<std::uint16_t>(w.config.port);
        w.type("port_combo", QString::number(highest));
        w.settings_dialog->onOkClicked();
        QCOMPARE(w.boxes.texts.size(), 1);
        QVERIFY(!w.settings_dialog->isVisible());
        QCOMPARE(w.main_window->settings().port.load(), std::int32_t{highest});
        QCOMPARE(w.main_window->settings().queue_size.load(), 777);
    }

    void ItIsADialogWithNamedControlsThatTheKeyboardOpensAndEscCloses() {
        Windows w;
        w.main_window->show();
        // A shortcut reaches its action only in an active window, so the key must wait for that.
        QVERIFY(QTest::qWaitForWindowActive(w.main_window.get()));
        // Ctrl+, opens it, as settings open in most desktop programs.
        QTest::keyClick(w.main_window.get(), Qt::Key_Comma, Qt::ControlModifier);
        QVERIFY(w.settings_dialog->isVisible());
        QVERIFY(!w.settings_dialog->isModal());
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w.settings_dialog);
        QVERIFY(iface);
        QCOMPARE(iface->role(), QAccessible::Dialog);
        QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Nastavení"));
        // Every field is announced by its caption.
        QStringList unnamed;
        auto* pages = w.get<QTabWidget>("settings_pages");
        for (int i = 0; i < pages->count(); ++i) {
            // Controls on a page that is not current do not count as visible, so every page is
            // brought to the front in turn.
            pages->setCurrentIndex(i);
            for (QWidget* c : w.settings_dialog->findChildren<QWidget*>()) {
                // Children of a combo box, such as its inner line edit, are skipped, because the
                // box itself is what gets announced.
                if (!c->isVisibleTo(w.settings_dialog) || qobject_cast<QComboBox*>(c->parentWidget())) continue;
                // Only controls that the user operates are checked: buttons, combo boxes, line
                // edits and the tree.
                if (!(qobject_cast<QAbstractButton*>(c) || qobject_cast<QComboBox*>(c) || qobject_cast<QLineEdit*>(c) ||
                      qobject_cast<QTreeWidget*>(c)))
                    continue;
                QAccessibleInterface* ci = QAccessible::queryAccessibleInterface(c);
                // Names are gathered and not checked one by one, so a failure lists every control
                // without a name.
                if (!ci || ci->text(QAccessible::Name).isEmpty()) unnamed << c->objectName();
            }
        }
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));
        // An editable box is read out by its value, and labelled by its caption.
        QStringList labels;
        // Each relation is a pair of the related object and the kind of relation; the first part
        // is the caption label.
        for (const auto& rel : QAccessible::queryAccessibleInterface(w.get<QComboBox>("packet_length_combo"))
                                   ->relations(QAccessible::Label))
            labels << rel.first->text(QAccessible::Name);
        QVERIFY2(labels.contains(QStringLiteral("Maximální délka UDP paketu:")), qPrintable(labels.join(", ")));
        // Esc is Cancel: the edit is dropped, nothing applied.
        pages->setCurrentIndex(1);
        w.type("packet_length_combo", QStringLiteral("1400"));
        // The key goes to the box and not to the dialog, so it must find its way up from a field
        // being edited.
        QTest::keyClick(w.get<QComboBox>("packet_length_combo"), Qt::Key_Escape);
        QVERIFY(!w.settings_dialog->isVisible());
        QCOMPARE(w.main_window->settings().packet_length.load(), 850);
        QCOMPARE(w.box("packet_length_combo"), QStringLiteral("850"));
    }

    void TreeNodeShowsItsPage_data() {
        QTest::addColumn<QString>("node");
        QTest::addColumn<QString>("page");
        QTest::newRow("root") << QStringLiteral("Nastavení programu") << QStringLiteral("program_page");
        QTest::newRow("udp") << QStringLiteral("UDP přenos") << QStringLiteral("plain_udp_page");
        // The texts in the tree are not all those of the tabs (this tab reads "Zabezpečený
        // přenos"), so each row pairs a node with the object name of its page.
        QTest::newRow("secured") << QStringLiteral("Bezpečený přenos") << QStringLiteral("reliable_page");
        QTest::newRow("queue") << QStringLiteral("Nastavení Fronty") << QStringLiteral("queue_page");
    }

    void TreeNodeShowsItsPage() {
        QFETCH(QString, node);
        QFETCH(QString, page);
        Windows w;
        w.main_window->onSettingsClicked();
        QVERIFY(QTest::qWaitForWindowExposed(w.settings_dialog));
        auto* tree = w.get<QTreeWidget>("page_tree");
        // Only a child of an expanded root has a place on screen that the click below can hit.
        QVERIFY2(tree->topLevelItem(0)->isExpanded(), "the tree opens fully expanded");
        // Start from another page, so the click has something to change.
        w.get<QTabWidget>("settings_pages")->setCurrentIndex(page == QStringLiteral("queue_page") ? 0 : 3);
        // The recursive flag is needed because all nodes but the root are children. The size check
        // below guards first() and proves the text is unique.
        const QList<QTreeWidgetItem*> found = tree->findItems(node, Qt::MatchExactly | Qt::MatchRecursive);
        QCOMPARE(found.size(), 1);
        // visualItemRect() is in viewport coordinates, so the click goes to the viewport and not
        // to the tree widget.
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(found.first()).center());
        QCOMPARE(w.page(), page);
        // The page and the tree's choice stay for the next showing.
        w.settings_dialog->onCancelClicked();
        w.main_window->onSettingsClicked();
        // Unlike the field values, the chosen page is not reset by Cancel.
        QCOMPARE(w.page(), page);
        QCOMPARE(tree->currentItem(), found.first());
    }

    void TreeWithoutSelectionChangesNothingAndCountsCollapsedNodes() {
        Windows w;
        // The dialog is never opened here: the slot needs only the tree and the pages, not a
        // visible window.
        auto* tree = w.get<QTreeWidget>("page_tree");
        auto* pages = w.get<QTabWidget>("settings_pages");
        pages->setCurrentIndex(2);
        // With no current item there is no position to count, so the slot must leave page 2 as it
        // is.
        tree->setCurrentItem(nullptr);
        w.settings_dialog->onPageTreeClicked();
        QCOMPARE(pages->currentIndex(), 2);
        // Positions count over the whole tree, whether the root is expanded or not.
        tree->collapseAll();
        // The root is position 0 and its children are 1 to 3, so child(2) is position 3, the queue
        // page. A count of visible rows only would go wrong with a collapsed root.
        tree->setCurrentItem(tree->topLevelItem(0)->child(2));
        w.settings_dialog->onPageTreeClicked();
        QCOMPARE(w.page(), QStringLiteral("queue_page"));
        // Choosing a page by its tab leaves the tree alone.
        pages->setCurrentIndex(0);
        // The link runs one way, from tree to page, so the tree still points at the queue node
        // while the first page shows.
        QCOMPARE(tree->currentItem(), tree->topLevelItem(0)->child(2));
    }
};

QTEST_MAIN(SettingsDialogTest)
#include "settings_dialog_test.moc"
