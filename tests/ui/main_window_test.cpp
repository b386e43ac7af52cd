// The main window: its controls as a user first sees them, the file tab, the
// status refresh and the text tab, all on the offscreen platform. Every window
// starts in a temporary directory with target 127.0.0.1 and a port of its own;
// what it sends on loopback comes back to its own receiver, which is how these
// tests see what went out.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <QAbstractAxis>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QClipboard>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStorageInfo>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <memory>
#include <mutex>

#include "common/cp1250.h"
#include "reliable/link.h"
#include "reliable/wire.h"
#include "text_fit.h"
#include "ui/main_window.h"
#include "ui_test_support.h"

using namespace uitest;

namespace {

// One window in its own start directory, message boxes caught.
struct Fixture {
    // The start directory is declared first, so it exists before the window is made and outlives
    // it; members are destroyed in reverse order. The captured boxes likewise stay valid for as
    // long as the window can raise one.
    StartDir dir;
    MessageCapture boxes;
    Config config;
    std::unique_ptr<MainWindow> form;

    // `files` are written into the start directory before the window lists it (a file
    // that appears under an open list may be listed twice for a moment, and a
    // selection made then can vanish with the duplicate).
    explicit Fixture(Config c = {}, const QList<QPair<QString, QByteArray>>& files = {}) : config(c) {
        // Port 0 stands for "pick one". The pick is stored back in config, so a test reads the
        // port in use from f.config.port, for the expected panel text or for its board.
        if (config.port == 0) config.port = FreeUdpPort();
        // MainWindow takes no arguments here, so what a test puts in Config reaches it through
        // this file. It has to be written before the window is constructed.
        dir.WriteConfig(config);
        for (const auto& [name, bytes] : files) WriteFile(dir.file(name), bytes);
        form = std::make_unique<MainWindow>();
    }
    // Tests that serve events while they check refreshed displays stop the 5 s refresh first.
    void StopTimer() const { get<QTimer>("refresh_timer")->stop(); }
    // The window is destroyed explicitly before any other member goes, while its start directory
    // and the message capture are still there.
    ~Fixture() { form.reset(); }

    // Finds a control by its object name, at any depth below the window. The type must match too:
    // asking for a QLabel under the name of a QToolButton finds nothing.
    template <class T = QWidget>
    T* get(const char* name) const {
        // findChild looks at descendants and not at the window itself, which is why
        // ControlsStartAsDesigned handles the name "MainWindow" on its own. A miss ends the whole
        // run through qFatal, so callers use the result without a null check.
        T* w = form->findChild<T*>(QString::fromLatin1(name));
        if (!w) qFatal("no control %s", name);
        return w;
    }
    QString text(const char* name) const { return get<QLabel>(name)->text(); }
    // Panels are numbered from 0: transfer mode, target address, queue state, and what the sender
    // or connection is doing.
    QString panel(int i) const { return text(qPrintable(QStringLiteral("status_panel_%1").arg(i))); }
    std::size_t queued() const { return form->link().queue_fill().datagrams; }
    // Puts one-byte datagrams straight into the receive queue, with no socket involved, so the
    // fill is exact as soon as the call returns. The displays do not follow until a test calls
    // onRefreshTimer.
    void Enqueue(int datagrams) const {
        form->link().Inspect([datagrams](LinkCore& link) {
            const std::uint8_t byte = 0x55;
            // The limit passed here is far above any configured queue_size, so a test can fill the
            // queue past its capacity, as with 12 datagrams in a queue of 10. The byte 0x55 is the
            // letter U, which is why a saved queue of three reads "UUU".
            for (int i = 0; i < datagrams; ++i) link.receive_queue.TryAppend(&byte, 1, 1u << 30);
        });
    }
    // Removes at most one datagram from the queue and returns a copy of its bytes. An empty result
    // can mean an empty queue or an empty datagram, so check queued() first where the difference
    // matters.
    QByteArray TakeQueued() const {
        std::vector<QueuedDatagram> taken;
        form->link().TakeQueued(taken, 1);
        return taken.empty() ? QByteArray()
                             : QByteArray(reinterpret_cast<const char*>(taken[0].data.data()), taken[0].length());
    }
    // The newest history line as it stands in the log; pass it through LogText to compare the
    // message alone. An empty log gives an empty string, so polling with it before the first line
    // is harmless.
    QString LastLog() const { return LogLines(*form).isEmpty() ? QString() : LogLines(*form).last(); }
};

QByteArray Hex(const char* hex) { return QByteArray::fromHex(hex); }

// What assistive tools read of a widget.
QString AccessibleName(QObject* o) {
    // A widget without an accessible interface gives an empty name, and UnnamedControls therefore
    // reports it just like one whose name was never set.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(o);
    return iface ? iface->text(QAccessible::Name) : QString();
}

// The rows an item view exposes to assistive tools, by their names.
QStringList AccessibleRows(QWidget* view) {
    QStringList rows;
    // Without a screen reader running, views do not report their changes and a
    // cached interface keeps the rows it first saw: ask a fresh one.
    if (QAccessibleInterface* cached = QAccessible::queryAccessibleInterface(view))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(cached));
    // With the cached interface deleted, this query builds a new one that counts the rows as they
    // are now. Without the deletion the QTRY loops in the file list test would go on reading the
    // first listing.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(view);
    QAccessibleTableInterface* table = iface ? iface->tableInterface() : nullptr;
    // Problems come back as marker rows instead of an empty list, so a failed comparison shows the
    // reason and an empty list keeps its meaning of a view with no rows.
    if (!table) return {QStringLiteral("(no table interface)")};
    for (int r = 0; r < table->rowCount(); ++r) {
        QAccessibleInterface* cell = table->cellAt(r, 0);
        rows << (cell ? cell->text(QAccessible::Name) : QStringLiteral("(no cell)"));
    }
    return rows;
}

// The names of the controls a person uses that have no accessible name.
QStringList UnnamedControls(QWidget* window) {
    QStringList unnamed;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Widgets on a tab that is not current are not visible to the window and are skipped here,
        // so the caller must bring each tab to the front in turn. Direct children of a combo box
        // are skipped because the combo box itself is checked in their place.
        if (!w->isVisibleTo(window) || qobject_cast<QComboBox*>(w->parentWidget())) continue;
        const bool used = qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
                          qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractItemView*>(w) ||
                          qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QProgressBar*>(w) ||
                          qobject_cast<QChartView*>(w);
        // The entry carries the object name and the class, so a control without an object name can
        // still be told by its type.
        if (used && AccessibleName(w).isEmpty())
            unnamed << QStringLiteral("%1 (%2)").arg(w->objectName(),
                                                     QString::fromLatin1(w->metaObject()->className()));
    }
    return unnamed;
}

// The hex view as it should read for the text in text_edit: the bytes sent, "XX " each.
QString ExpectedHex(const QString& typed) {
    // The order matters: line breaks become CR LF first, then the text is encoded, so a break
    // counts as two bytes. "a\nb" gives 61 0D 0A 62.
    QString text = typed;
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    const std::string bytes = cp1250::FromUtf8(text.toStdString());
    QString hex;
    // Two digits padded with a zero and a trailing space make exactly three characters per byte:
    // 10 becomes "0A ". The hex view test relies on this when it divides the length by 3 to get
    // the byte count. Unsigned bytes keep values above 7F from turning negative.
    for (unsigned char b : bytes) hex += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    return hex;
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// test of the same name. The tests share no window or settings: each builds its own Fixture, so
// they can run alone or in any order.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    // --- the window as it opens --------------------------------------------------

    void ControlsStartAsDesigned() {
        // Values are compared in the text form QVariant gives them, so booleans read "true" or
        // "false" and an enum reads as its key, such as "Vertical".
        const QString yes = QStringLiteral("true"), no = QStringLiteral("false");
        // One row is a control's object name, one of its Qt properties and the expected value.
        // These are the values before any refresh: the capacity reads 2M and the packet size 0B
        // here, and FirstRefreshWithTheDefaults sees them become 10k and 850.
        const struct {
            const char* name;
            const char* property;
            QString expected;
        } table[] = {
            {"MainWindow", "windowTitle", QStringLiteral("FPGA komunikace")},
            {"file_menu", "title", QStringLiteral("Soubor")},
            {"save_queue_action", "text", QStringLiteral("Uložit frontu")},
            {"exit_action", "text", QStringLiteral("Exit")},
            {"connection_menu", "title", QStringLiteral("Připojení")},
            {"connect_action", "text", QStringLiteral("Připojit")},
            {"connect_action", "enabled", no},  // plain mode: no connection to make
            {"disconnect_action", "text", QStringLiteral("Odpojit")},
            {"disconnect_action", "enabled", no},
            {"settings_action", "text", QStringLiteral("Nastavení")},
            {"connect_button", "toolTip", QStringLiteral("Připojit")},
            {"connect_button", "enabled", no},
            {"disconnect_button", "toolTip", QStringLiteral("Odpojit")},
            {"disconnect_button", "enabled", no},
            {"save_queue_button", "toolTip", QStringLiteral("Uložit do souboru...")},
            {"save_queue_button", "checkable", yes},
            {"clear_queue_button", "toolTip", QStringLiteral("Vyprázdnit frontu")},
            {"settings_button", "toolTip", QStringLiteral("Nastavení")},
            {"main_tabs", "currentIndex", QStringLiteral("0")},
            {"file_info_group", "title", QStringLiteral("Informace")},
            {"file_name_caption", "text", QStringLiteral("Jméno souboru:")},
            {"file_name_label", "text", QStringLiteral("None")},
            {"file_size_caption", "text", QStringLiteral("Velikost souboru:")},
            {"file_size_label", "text", QStringLiteral("0B")},
            {"packet_size_caption", "text", QStringLiteral("Maximální velikost paketu:")},
            {"packet_size_label", "text", QStringLiteral("0B")},
            {"progress_caption", "text", QStringLiteral("Progres:")},
            {"transfer_progress", "value", QStringLiteral("0")},
            {"transfer_progress", "maximum", QStringLiteral("100")},
            {"transfer_percent_label", "text", QStringLiteral("0%")},
            {"send_file_button", "toolTip", QStringLiteral("Odeslat soubor")},
            {"cancel_send_button", "toolTip", QStringLiteral("Zrušit odesílání")},
            {"text_edit", "plainText", QString()},
            {"hex_view", "readOnly", yes},
            {"text_size_caption", "text", QStringLiteral("Velikost:")},
            {"text_size_label", "text", QStringLiteral(" 0B")},
            {"send_text_button", "toolTip", QStringLiteral("Odeslat text")},
            {"history_group", "title", QStringLiteral("Historie")},
            {"history_log", "readOnly", yes},
            {"queue_group", "title", QStringLiteral("Fronta")},
            {"queue_gauge", "orientation", QStringLiteral("Vertical")},
            {"queue_gauge", "value", QStringLiteral("0")},
            {"queue_gauge", "maximum", QStringLiteral("100")},
            {"queue_percent_label", "text", QStringLiteral("0%")},
            {"queue_capacity_label", "text", QStringLiteral("2M")},
            {"queue_zero_label", "text", QStringLiteral("0")},
            {"received_caption", "text", QStringLiteral("Přijato")},
            {"status_panel_0", "text", QStringLiteral("UDP přenos")},
            {"status_panel_2", "text", QStringLiteral("Fronta je prázdná")},
            {"status_panel_3", "text", QStringLiteral("Připraveno k odeslání")},
            {"refresh_timer", "interval", QStringLiteral("5000")},
            {"refresh_timer", "active", yes},
            {"ping_group", "title", QStringLiteral("Spustit test")},
            {"ping_button", "text", QStringLiteral("Ping")},
            {"echo_count_caption", "text", QStringLiteral("Počet Echo paketů:")},
            {"echo_count_combo", "currentText", QStringLiteral("7")},
        };
        // No events are served between this line and the checks, so the running 5 s timer cannot
        // fire and replace the opening texts.
        Fixture f;
        QStringList wrong;
        // Mismatches are collected and reported together, so one run shows every wrong row and not
        // just the first.
        for (const auto& row : table) {
            const QString name = QString::fromLatin1(row.name);
            QObject* control = name == QStringLiteral("MainWindow") ? f.form.get() : f.form->findChild<QObject*>(name);
            const QVariant value = control ? control->property(row.property) : QVariant();
            // A missing control and a property the control does not have both leave the value
            // invalid, so a renamed control fails here instead of being passed over. A null
            // expected text equals an empty one, as for text_edit.
            if (!value.isValid() || value.toString() != row.expected)
                wrong << QStringLiteral("%1.%2 = \"%3\", expected \"%4\"")
                             .arg(name, QString::fromLatin1(row.property),
                                  control ? value.toString() : QStringLiteral("(no such control)"), row.expected);
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));
        // The target is on the bar from the start, not only after the first refresh.
        QCOMPARE(f.panel(1), QStringLiteral("Cílová adresa: 127.0.0.1:%1").arg(f.config.port));
    }

    void TabsMenusAndListsAreInPlace() {
        Fixture f;
        auto* pages = f.get<QTabWidget>("main_tabs");
        QCOMPARE(pages->count(), 3);
        QCOMPARE(pages->tabText(0), QStringLiteral("Odeslat soubor"));
        QCOMPARE(pages->tabText(1), QStringLiteral("Odeslat text"));
        QCOMPARE(pages->tabText(2), QStringLiteral("Test připojení"));
        // The object names tie each title to its page: swapping two pages while leaving the titles
        // in place would pass the three checks above.
        QCOMPARE(pages->widget(0)->objectName(), QStringLiteral("file_page"));
        QCOMPARE(pages->widget(1)->objectName(), QStringLiteral("text_page"));
        QCOMPARE(pages->widget(2)->objectName(), QStringLiteral("ping_page"));
        QVERIFY2(pages->widget(2)->findChild<QWidget*>(QStringLiteral("ping_chart")),
                 "the ping chart is on the third tab");
        // The file tab starts in the start directory.
        QCOMPARE(f.text("directory_label"), f.dir.path());
        // The expected drive is asked of the system rather than written as "/", because the
        // temporary directory may lie on a file system mounted elsewhere.
        QCOMPARE(f.get<QComboBox>("drive_combo")->currentText(), QStorageInfo(f.dir.path()).rootPath());
        // The window has the design size at least and cannot be resized.
        QCOMPARE(f.form->minimumSize(), f.form->maximumSize());
        QVERIFY(f.form->width() >= kMainWindowDesignWidthPx);
        QVERIFY(f.form->height() >= kMainWindowDesignHeightPx);
    }

    void NoTextIsCut() {
        Fixture f;
        f.form->show();
        // Text and widget sizes can be compared once the window is laid out at its real size, so
        // the check waits until it is on the screen.
        QVERIFY(QTest::qWaitForWindowExposed(f.form.get()));
        VERIFY_NO_CUT_TEXTS(CutTextsOnAllPages(f.form.get()));
        // The chart writes its value axis title along the plot: the plot is long enough for it.
        f.get<QTabWidget>("main_tabs")->setCurrentIndex(2);
        // Switching the tab only requests a layout. Events must run before the chart has its
        // geometry, and the plot area may still be empty after that, hence the wait with a timeout
        // below.
        QApplication::processEvents();
        QChart* chart = f.get<QChartView>("ping_chart")->chart();
        QTRY_VERIFY_WITH_TIMEOUT(chart->plotArea().height() > 0, 30000);
        for (QAbstractAxis* axis : chart->axes(Qt::Vertical)) {
            // The title of a vertical axis is drawn rotated, so its text width is what has to fit
            // into the height of the plot.
            const int title_px = QFontMetrics(axis->titleFont()).horizontalAdvance(axis->titleText());
            QVERIFY2(
                chart->plotArea().height() >= title_px,
                qPrintable(QStringLiteral("plot %1 px, title %2 px").arg(chart->plotArea().height()).arg(title_px)));
        }
        // The refreshed texts fit their panels too, in both modes.
        f.form->onRefreshTimer();
        VERIFY_NO_CUT_TEXTS(CutTexts(f.form.get()));
        // Reliable mode and one queued datagram change three panels at the next refresh: the mode,
        // the queue state and, with no connection, "Odpojeno". That puts the other set of texts
        // through the same fit check.
        f.form->settings().secure_mode = true;
        f.Enqueue(1);
        f.form->onRefreshTimer();
        VERIFY_NO_CUT_TEXTS(CutTexts(f.form.get()));
    }

    // --- file tab ---------------------------------------------------------------------

    void FileSizeLabel_data() {
        // The unit changes just above a power of 1024, not at it, and the division drops the
        // remainder. 1024 stays "1024B" and 1025 is 1025 / 1024 = "1kB"; 1048576 is still
        // "1024kB"; 5000000 / 1048576 is 4.77 and shows as "4MB".
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("label");
        QTest::newRow("0") << qint64(0) << QStringLiteral("0B");
        QTest::newRow("1024") << qint64(1024) << QStringLiteral("1024B");
        QTest::newRow("1025") << qint64(1025) << QStringLiteral("1kB");
        QTest::newRow("2048") << qint64(2048) << QStringLiteral("2kB");
        QTest::newRow("1048576") << qint64(1048576) << QStringLiteral("1024kB");
        QTest::newRow("1048577") << qint64(1048577) << QStringLiteral("1MB");
        QTest::newRow("5000000") << qint64(5000000) << QStringLiteral("4MB");
    }

    void FileSizeLabel() {
        QFETCH(qint64, bytes);
        QFETCH(QString, label);
        // Sparse: the size is what counts.
        Fixture f({}, {{QStringLiteral("soubor.bin"), QByteArray()}});
        // The file was created empty before the window opened, and its size is set afterwards. The
        // label must therefore come from the file as it is when chosen, not from the size it had
        // when first listed.
        QVERIFY(QFile::resize(f.dir.file(QStringLiteral("soubor.bin")), bytes));
        // SelectFile returns false while the name is not in the list, so it is retried until the
        // listing holds it.
        QTRY_VERIFY_WITH_TIMEOUT(f.form->SelectFile(QStringLiteral("soubor.bin")), 30000);
        f.form->onFileClicked();
        QCOMPARE(f.text("file_size_label"), label);
        QCOMPARE(f.boxes.texts, QStringList());
    }

    void FileThatCannotBeOpenedShowsTheMessageAndAQuestionMark() {
        // The three bytes give a known good reading first, "3B", so the later question mark is
        // shown to replace an old size and not just an empty label.
        Fixture f({}, {{QStringLiteral("zmizi.bin"), QByteArray("abc")}});
        const QString path = f.dir.file(QStringLiteral("zmizi.bin"));
        QTRY_VERIFY_WITH_TIMEOUT(f.form->SelectFile(QStringLiteral("zmizi.bin")), 30000);
        f.form->onFileClicked();
        QCOMPARE(f.text("file_size_label"), QStringLiteral("3B"));
        QVERIFY(QFile::remove(path));
        // No events are served since the removal, so the list still has the name selected and this
        // click asks for the size of a file that is gone.
        f.form->onFileClicked();
        QCOMPARE(f.boxes.texts, QStringList{QStringLiteral("Nepodarilo se zjistit velikost souboru!")});
        QCOMPARE(f.text("file_size_label"), QStringLiteral("?"));
    }

    void SendWithNoFileSelectedStartsNothing() {
        Fixture f;
        // With nothing selected the click ends in one message box. The file name label keeps its
        // opening text and the next refresh still reports ready, so no sender was started.
        f.form->onSendFileClicked();
        QCOMPARE(f.boxes.texts, QStringList{QStringLiteral("Neplatný název souboru!")});
        QCOMPARE(f.text("file_name_label"), QStringLiteral("None"));
        f.form->onRefreshTimer();
        QCOMPARE(f.panel(3), QStringLiteral("Připraveno k odeslání"));
    }

    void PlainTransferRefusesASecondStartAndCancels() {
        // A long pause after the first datagram keeps the transfer running until it is cancelled.
        Config c;
        // Twelve bytes in packets of four make three datagrams: "1234", "5678" and "9abc". The
        // pause falls after the first, so the progress stays between 0 and 100 for the checks
        // below.
        c.packet_length = 4;
        c.packet_delay = 600000;
        c.target_ip = QStringLiteral("127.0.0.2");
        Fixture f(c, {{QStringLiteral("data.bin"), QByteArray("123456789abc")}});
        // The board listens on the window's port number but on its own loopback address. Because
        // target_ip names that address, the datagrams reach the board and not the window's own
        // receiver.
        LoopbackBoard board(static_cast<std::uint16_t>(f.config.port));
        // The waits below serve events, and a timer refresh in the middle of them could change the
        // displays between two checks.
        f.StopTimer();
        QTRY_VERIFY_WITH_TIMEOUT(f.form->SelectFile(QStringLiteral("data.bin")), 30000);
        f.form->onSendFileClicked();
        QCOMPARE(f.text("file_name_label"), QStringLiteral("data.bin"));
        // Its first datagram reaches the board.
        QCOMPARE(board.Receive(), std::optional<QByteArray>("1234"));
        // The sender counts the first chunk once it has read the next one, a moment after
        // the first datagram left: refresh until the count shows.
        int progress = 0;
        // The comma expression refreshes first and then reads the bar, each time the macro
        // evaluates it. Progress thus ends up holding the reading of the latest refresh, the same
        // one that wrote the percent label compared below.
        QTRY_VERIFY_WITH_TIMEOUT(
            (f.form->onRefreshTimer(), progress = f.get<QProgressBar>("transfer_progress")->value()) > 0, 30000);
        QCOMPARE(f.panel(3), QStringLiteral("Odesílám soubor ..."));
        QVERIFY2(progress < 100, qPrintable(QString::number(progress)));
        QCOMPARE(f.text("transfer_percent_label"), QStringLiteral("%1%").arg(progress));

        // A second click while the sender runs raises the message and nothing else; the first
        // transfer is still there to be cancelled afterwards.
        f.form->onSendFileClicked();
        QCOMPARE(f.boxes.texts, QStringList{QStringLiteral("Přenos souboru již probíhá.")});

        // Cancelling only asks the sender to stop. The log line arrives later, and the sender may
        // still be counted as running for a moment after that line, so the log and the panel are
        // waited for separately.
        f.form->onCancelSendClicked();
        QTRY_VERIFY_WITH_TIMEOUT(LogText(f.LastLog()) == QStringLiteral("Přenos zrušen!"), 30000);
        // Refresh until the refresh finds the sender ended (QTRY would refresh once more after success).
        const QDeadlineTimer deadline(30000);
        // The loop stops on the very refresh that first reports ready. The bar and the label are
        // then compared as that refresh left them; another refresh could bring them together and
        // hide a difference. If the deadline passes, the comparison after the loop fails and shows
        // the panel's text.
        for (f.form->onRefreshTimer(); f.panel(3) != QStringLiteral("Připraveno k odeslání") && !deadline.hasExpired();
             f.form->onRefreshTimer())
            QTest::qWait(10);
        QCOMPARE(f.panel(3), QStringLiteral("Připraveno k odeslání"));
        // The percent label and its bar show the same reading.
        QCOMPARE(f.get<QProgressBar>("transfer_progress")->value(), 0);
        QCOMPARE(f.text("transfer_percent_label"), QStringLiteral("0%"));
    }

    void EmptyingTheQueueZeroesTheGaugeAtOnce() {
        Config c;
        // Two datagrams in a queue of four give 2 / 4 = 50%, a value that differs from both the
        // empty and the full display.
        c.queue_size = 4;
        Fixture f(c);
        f.Enqueue(2);
        f.form->onRefreshTimer();
        QCOMPARE(f.get<QProgressBar>("queue_gauge")->value(), 50);
        QCOMPARE(f.text("queue_percent_label"), QStringLiteral("50%"));
        // Clearing sets the gauge itself and leaves the percent label to the refresh. The two may
        // therefore disagree until the next refresh, and the lines below pin down exactly that.
        f.form->onClearQueueClicked();
        QCOMPARE(f.queued(), std::size_t{0});
        QCOMPARE(f.get<QProgressBar>("queue_gauge")->value(), 0);
        QCOMPARE(f.text("queue_percent_label"), QStringLiteral("50%"));  // until the next refresh
        f.form->onRefreshTimer();
        QCOMPARE(f.text("queue_percent_label"), QStringLiteral("0%"));
    }

    void SavingTheQueueWritesItsFile() {
        Fixture f;
        f.Enqueue(3);
        const QString path = f.dir.file(QStringLiteral("fronta.bin"));
        // Starts from a path, so no file dialog is needed. The save reports its end in the log, so
        // the file is read after that line has appeared.
        f.form->SaveQueueTo(path);
        QTRY_VERIFY_WITH_TIMEOUT(LogText(f.LastLog()) == QStringLiteral("Soubor uložen."), 30000);
        // The datagrams are written one after another with nothing between them: three one-byte
        // datagrams make a three-byte file. Saving also takes them out of the queue.
        QCOMPARE(ReadFile(path), QByteArray("UUU"));
        QCOMPARE(f.queued(), std::size_t{0});
    }

    // --- status refresh -----------------------------------------------------------------

    void FirstRefreshWithTheDefaults() {
        Fixture f;
        f.form->onRefreshTimer();
        QCOMPARE(f.panel(0), QStringLiteral("UDP přenos"));
        QCOMPARE(f.panel(1), QStringLiteral("Cílová adresa: 127.0.0.1:%1").arg(f.config.port));
        // This text differs from the opening one, "Fronta je prázdná", in an accent and the final
        // dot, so the comparison also proves that the refresh has rewritten the panel.
        QCOMPARE(f.panel(2), QStringLiteral("Fronta je prázdna."));
        QCOMPARE(f.panel(3), QStringLiteral("Připraveno k odeslání"));
        // These are the Config defaults as the refresh shows them: a queue size of 10000 reads
        // "10k", and the packet length is written as a bare 850 where the opening text had a "0B".
        QCOMPARE(f.text("queue_capacity_label"), QStringLiteral("10k"));
        QCOMPARE(f.text("queue_percent_label"), QStringLiteral("0%"));
        QCOMPARE(f.text("packet_size_label"), QStringLiteral("850"));
        QCOMPARE(f.text("transfer_percent_label"), QStringLiteral("0%"));
        QCOMPARE(f.get<QProgressBar>("queue_gauge")->value(), 0);
    }

    void QueueCapacityLabel_data() {
        // Capacities count datagrams, so the steps are 1000 and 1000000, unlike the 1024 steps of
        // the file size label. The remainder is dropped here as well: 1500 reads "1k" and 2500000
        // reads "2M".
        QTest::addColumn<int>("queue_size");
        QTest::addColumn<QString>("label");
        QTest::newRow("999") << 999 << QStringLiteral("999");
        QTest::newRow("1500") << 1500 << QStringLiteral("1k");
        QTest::newRow("10000") << 10000 << QStringLiteral("10k");
        QTest::newRow("100000") << 100000 << QStringLiteral("100k");
        QTest::newRow("2000000") << 2000000 << QStringLiteral("2M");
        QTest::newRow("2500000") << 2500000 << QStringLiteral("2M");
    }

    void QueueCapacityLabel() {
        QFETCH(int, queue_size);
        QFETCH(QString, label);
        Config c;
        c.queue_size = queue_size;
        Fixture f(c);
        f.form->onRefreshTimer();
        QCOMPARE(f.text("queue_capacity_label"), label);
    }

    void ReliableModeWithoutConnectionShowsDisconnected() {
        Config c;
        c.secure_mode = 1;
        Fixture f(c);
        // In reliable mode the last panel follows the connection: without one it says "Odpojeno"
        // where plain mode would say it is ready to send.
        f.form->onRefreshTimer();
        QCOMPARE(f.panel(0), QStringLiteral("Zabezpečený přenos"));
        QCOMPARE(f.panel(3), QStringLiteral("Odpojeno"));
        QCOMPARE(f.get<QProgressBar>("transfer_progress")->value(), 0);
    }

    void FullQueueWritesOneBareNumberEachTimeItFillsAndTheRefreshGoesOn() {
        Config c;
        c.queue_size = 3;
        Fixture f(c);
        std::int64_t now_ms = 1000;
        // The window asks this function for the time, and the lambda reads now_ms by reference.
        // Setting now_ms moves the window's clock, so the rates come out exact without any
        // waiting.
        f.form->clock = [&now_ms] { return SteadyTime{} + Millis(now_ms); };
        f.form->onRefreshTimer();  // sees the queue empty at 1000 ms
        f.Enqueue(3);
        // The line in the log is a rate: a full queue times 950 bytes, divided by the time since a
        // refresh last saw it empty. Here that is 2850 / 1425 = 2. The 950 bytes are a fixed
        // figure per datagram, since the queued ones hold one byte each.
        now_ms = 1000 + 1425;  // 3 x 950 bytes in 1425 ms: 2 bytes per ms
        f.form->onRefreshTimer();
        QCOMPARE(f.LastLog(), QStringLiteral("2"));
        // Reaching a full queue must not stop the periodic refresh; if it did, the displays would
        // freeze at 100%.
        QVERIFY(f.get<QTimer>("refresh_timer")->isActive());
        QCOMPARE(f.panel(2), QStringLiteral("Ve frontě jsou data."));
        QCOMPARE(f.text("queue_percent_label"), QStringLiteral("100%"));

        // Still full at the next refresh: no second line.
        const int lines = LogLines(*f.form).size();
        // Time alone does not bring a new line. The rate is logged on the change to full, and a
        // queue that stays full for another 5 seconds adds nothing.
        now_ms += 5000;
        f.form->onRefreshTimer();
        QCOMPARE(LogLines(*f.form).size(), lines);

        // Emptied, the displays say so, and every other display follows too.
        f.form->onClearQueueClicked();
        // The mode is changed in the settings directly, without the dialog, to show that the
        // refresh after a full queue updates the other panels too.
        f.form->settings().secure_mode = true;
        // This refresh sees the queue empty at 20000 ms. That arms the rate line again and is the
        // new starting point for its time.
        now_ms = 20000;
        f.form->onRefreshTimer();
        QCOMPARE(LogLines(*f.form).size(), lines);
        QCOMPARE(f.panel(0), QStringLiteral("Zabezpečený přenos"));
        QCOMPARE(f.panel(2), QStringLiteral("Fronta je prázdna."));
        QCOMPARE(f.panel(3), QStringLiteral("Odpojeno"));
        QCOMPARE(f.text("queue_percent_label"), QStringLiteral("0%"));
        QCOMPARE(f.get<QProgressBar>("queue_gauge")->value(), 0);

        // Full again: a new line for the new filling (3 x 950 bytes in 950 ms).
        f.Enqueue(3);
        // 2850 bytes in 20950 - 20000 = 950 ms give 3. Had the time still counted from the first
        // empty refresh at 1000 ms, the result would be 0.
        now_ms = 20950;
        f.form->onRefreshTimer();
        QCOMPARE(LogLines(*f.form).size(), lines + 1);
        QCOMPARE(f.LastLog(), QStringLiteral("3"));
        QVERIFY(f.get<QTimer>("refresh_timer")->isActive());
    }

    void QueueBeyondALoweredCapacityStopsAtAFullGauge() {
        Config c;
        c.queue_size = 10;
        Fixture f(c);
        // Twelve of ten would be 120%, so the reading has to be capped at 100 for both the gauge
        // and the label.
        f.Enqueue(12);
        f.form->onRefreshTimer();
        QCOMPARE(f.get<QProgressBar>("queue_gauge")->value(), 100);
        QCOMPARE(f.text("queue_percent_label"), QStringLiteral("100%"));
        // The window opens with one line already in its history, so a count of 1 means that
        // nothing was added. Other tests count from this line as well.
        QCOMPARE(LogLines(*f.form).size(), 1);  // 12 is not exactly 10: no rate line
    }

    void CapacityZeroOrBelowIsAFullQueueThatStopsNothing_data() {
        // A capacity of zero would divide by zero in a plain percentage, and a negative one would
        // give a negative reading. Both must be shown as a full queue with a capacity of "0".
        QTest::addColumn<int>("queue_size");
        QTest::newRow("0") << 0;
        QTest::newRow("-5") << -5;
    }

    void CapacityZeroOrBelowIsAFullQueueThatStopsNothing() {
        QFETCH(int, queue_size);
        Config c;
        c.queue_size = queue_size;
        Fixture f(c);
        // A clock that stands still makes the elapsed time 0 ms, the case where the rate would
        // also divide by zero. Counted as 1 ms, the empty queue gives 0 x 950 / 1 = 0.
        f.form->clock = [] { return SteadyTime{} + Millis(777); };
        f.form->onRefreshTimer();
        QCOMPARE(f.get<QProgressBar>("queue_gauge")->value(), 100);
        QCOMPARE(f.text("queue_percent_label"), QStringLiteral("100%"));
        QCOMPARE(f.text("queue_capacity_label"), QStringLiteral("0"));
        // Full from the start: one rate line (0 ms since it was seen empty count as 1), no more.
        QCOMPARE(f.LastLog(), QStringLiteral("0"));
        const int lines = LogLines(*f.form).size();
        // A second refresh with another mode shows both rules at once: the queue that is still
        // full logs nothing more, and the rest of the displays go on changing.
        f.form->settings().secure_mode = true;
        f.form->onRefreshTimer();
        QCOMPARE(LogLines(*f.form).size(), lines);
        QCOMPARE(f.panel(0), QStringLiteral("Zabezpečený přenos"));
        QVERIFY(f.get<QTimer>("refresh_timer")->isActive());
    }

    // --- as a desktop user drives it --------------------------------------------------

    void FileListShowsOnlyRegularFilesWhateverTheFolderHistory() {
        Fixture f({}, {{QStringLiteral("a.bin"), QByteArray("1234567890")}});
        const QString sub = f.dir.file(QStringLiteral("podslozka"));
        // The directory now gets one of each kind: nested folders, a link to a file, a link to a
        // folder, a link to nothing and a named pipe. Only the plain files and the link that leads
        // to one belong in the list.
        QVERIFY(QDir().mkpath(sub + QStringLiteral("/hloubka")));
        WriteFile(sub + QStringLiteral("/uvnitr.bin"), QByteArray("x"));
        QVERIFY(QFile::link(f.dir.file(QStringLiteral("a.bin")), f.dir.file(QStringLiteral("odkaz.bin"))));
        QVERIFY(QFile::link(sub, f.dir.file(QStringLiteral("odkaz-na-slozku"))));
        QVERIFY(QFile::link(f.dir.file(QStringLiteral("nikde")), f.dir.file(QStringLiteral("mrtvy-odkaz"))));
        QVERIFY(::mkfifo(qPrintable(f.dir.file(QStringLiteral("roura"))), 0600) == 0);
        auto* list = f.get<QListView>("file_list");
        // The expected names are in sorted order. config.cfg is among them because the fixture
        // writes it into the start directory.
        const QStringList top = {QStringLiteral("a.bin"), QStringLiteral("config.cfg"), QStringLiteral("odkaz.bin")};
        // Down into the folder, then back up to its parent; another drive and back.
        f.form->ChangeDirectory(f.dir.path());
        // The rows are compared straight after ChangeDirectory, without a retry, so the list must
        // be complete and filtered by the time that call returns.
        QCOMPARE(AccessibleRows(list), top);
        f.form->ChangeDirectory(sub);
        QCOMPARE(AccessibleRows(list), QStringList{QStringLiteral("uvnitr.bin")});
        f.form->ChangeDirectory(f.dir.path());
        QCOMPARE(AccessibleRows(list), top);
        // Going by way of the root visits a folder far above the start directory. What was shown
        // there must leave no folders behind in the list on the way back.
        f.form->ChangeDirectory(QStringLiteral("/"));
        f.form->ChangeDirectory(f.dir.path());
        QCOMPARE(AccessibleRows(list), top);
        // SelectFile answers for listed files alone, so folders and links to folders are refused
        // although they exist on disk under these names.
        QVERIFY(!f.form->SelectFile(QStringLiteral("podslozka")));
        QVERIFY(!f.form->SelectFile(QStringLiteral("odkaz-na-slozku")));
        // A file that appears is listed; one that goes is not.
        WriteFile(f.dir.file(QStringLiteral("b.bin")), QByteArray("b"));
        // This change is made behind the window's back and is noticed through events, so it needs
        // a retry where ChangeDirectory did not.
        QTRY_COMPARE_WITH_TIMEOUT(AccessibleRows(list), QStringList({"a.bin", "b.bin", "config.cfg", "odkaz.bin"}),
                                  30000);
        QVERIFY(QFile::remove(f.dir.file(QStringLiteral("a.bin"))));
        // Two names go with one removal: odkaz.bin pointed to a.bin, so it is now a link to
        // nothing and falls under the same rule as mrtvy-odkaz.
        QTRY_COMPARE_WITH_TIMEOUT(AccessibleRows(list), QStringList({"b.bin", "config.cfg"}), 30000);
        QCOMPARE(f.boxes.texts, QStringList());
    }

    void TheSizeLabelFollowsAKeyboardSelection() {
        // The three sizes give three different labels, so each move of the selection is visible:
        // 10 bytes, 2048 / 1024 = 2 kB and 3000000 / 1048576 = 2.86, shown as 2 MB.
        Fixture f({}, {{QStringLiteral("a.bin"), QByteArray(10, 'a')},
                       {QStringLiteral("b.bin"), QByteArray(2048, 'b')},
                       {QStringLiteral("c.bin"), QByteArray(3000000, 'c')}});
        f.StopTimer();
        f.form->show();
        // Keyboard focus takes effect in an active window, so the test waits for activation here
        // and not merely for the window to be shown.
        QVERIFY(QTest::qWaitForWindowActive(f.form.get()));
        auto* list = f.get<QListView>("file_list");
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Home);
        QCOMPARE(f.text("file_size_label"), QStringLiteral("10B"));
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(f.text("file_size_label"), QStringLiteral("2kB"));
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(f.text("file_size_label"), QStringLiteral("2MB"));
        // The selected path is checked along with the label, because a label that follows the
        // keyboard is of no use if sending would still take the earlier file.
        QCOMPARE(f.form->SelectedFile(), f.dir.file(QStringLiteral("c.bin")));
        // Typing a name's first letter, as in any file list.
        QTest::keyClicks(list, QStringLiteral("a"));
        QCOMPARE(f.text("file_size_label"), QStringLiteral("10B"));
        QCOMPARE(f.form->SelectedFile(), f.dir.file(QStringLiteral("a.bin")));
        // And the mouse, as before.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 0)).center());
        QCOMPARE(f.text("file_size_label"), QStringLiteral("2kB"));
        QCOMPARE(f.boxes.texts, QStringList());
    }

    void AListedNameThatIsNoLongerAFileShowsTheQuestionMark() {
        // Replaced by a folder between the listing and the choice: no nonsense size.
        Fixture f({}, {{QStringLiteral("x.bin"), QByteArray("abc")}});
        QVERIFY(f.form->SelectFile(QStringLiteral("x.bin")));
        // Selecting is enough to fill the label; no click has been made yet.
        QCOMPARE(f.text("file_size_label"), QStringLiteral("3B"));
        QVERIFY(QFile::remove(f.dir.file(QStringLiteral("x.bin"))));
        QVERIFY(QDir().mkdir(f.dir.file(QStringLiteral("x.bin"))));
        // The name still exists, but as a folder, so a check for mere existence would pass. The
        // choice has to be refused by kind, with the same message as for a missing file.
        f.form->onFileClicked();
        QCOMPARE(f.text("file_size_label"), QStringLiteral("?"));
        QCOMPARE(f.boxes.texts, QStringList{QStringLiteral("Nepodarilo se zjistit velikost souboru!")});
    }

    void ConnectControlsFollowTheLinkAlsoAfterACancel() {
        // A board on 127.0.0.2. A large file with small packets keeps the reliable
        // transfer running until it is cancelled.
        Config c;
        // Reliable mode is needed for this test: in plain mode the connect controls stay disabled,
        // as the table of opening values shows.
        c.secure_mode = 1;
        c.packet_length = 64;
        c.target_ip = QStringLiteral("127.0.0.2");
        Fixture f(c, {{QStringLiteral("velky.bin"), QByteArray()}});
        LoopbackBoard board(static_cast<std::uint16_t>(f.config.port));
        // 200 MiB at 64 bytes a packet is more than three million packets, so the transfer cannot
        // finish before the cancel. The file is only extended, not written.
        QVERIFY(QFile::resize(f.dir.file(QStringLiteral("velky.bin")), 200 * 1024 * 1024));
        f.StopTimer();
        f.form->show();
        QVERIFY(QTest::qWaitForWindowActive(f.form.get()));
        auto* connect_button = f.get<QToolButton>("connect_button");
        auto* disconnect_button = f.get<QToolButton>("disconnect_button");
        auto* connect_item = f.form->findChild<QAction*>(QStringLiteral("connect_action"));
        auto* disconnect_item = f.form->findChild<QAction*>(QStringLiteral("disconnect_action"));
        // Four digits, in the order connect button, connect menu item, disconnect button,
        // disconnect menu item. "1100" offers connecting and "0011" offers disconnecting; a mixed
        // result such as "1000" would show a button and its menu item out of step.
        auto state = [&] {
            return QStringLiteral("%1%2%3%4")
                .arg(int(connect_button->isEnabled()))
                .arg(int(connect_item->isEnabled()))
                .arg(int(disconnect_button->isEnabled()))
                .arg(int(disconnect_item->isEnabled()));
        };
        QCOMPARE(state(), QStringLiteral("1100"));
        // The menu item connects, by its shortcut.
        QTest::keyClick(f.form.get(), Qt::Key_K, Qt::ControlModifier);
        // The connection stands once the board has answered, so the test has to serve the board
        // while it waits. The controls may follow the link a moment later, hence the retry on the
        // next line.
        QVERIFY(board.ServeUntil([&] { return f.form->link().connected(); }));
        QTRY_COMPARE_WITH_TIMEOUT(state(), QStringLiteral("0011"), 30000);

        QVERIFY(f.form->SelectFile(QStringLiteral("velky.bin")));
        f.form->onSendFileClicked();
        f.form->onRefreshTimer();
        QCOMPARE(f.panel(3), QStringLiteral("Odesílám soubor ..."));
        // Cancelling a reliable transfer also ends the connection. Both the link and the four
        // controls must show that at once, before any refresh, and the refresh after it must not
        // bring the old state back.
        f.form->onCancelSendClicked();
        QVERIFY(!f.form->link().connected());
        QCOMPARE(state(), QStringLiteral("1100"));
        f.form->onRefreshTimer();
        QCOMPARE(state(), QStringLiteral("1100"));

        // Connect again from the menu, disconnect from the menu.
        connect_item->trigger();
        QVERIFY(board.ServeUntil([&] { return f.form->link().connected(); }));
        QTRY_COMPARE_WITH_TIMEOUT(state(), QStringLiteral("0011"), 30000);
        disconnect_item->trigger();
        // Disconnecting needs the board's answer too. The log line marks its end, and the controls
        // must have changed back by then.
        QVERIFY(
            board.ServeUntil([&] { return LogText(f.LastLog()) == QStringLiteral("Spojení ukončeno ze strany PC."); }));
        QCOMPARE(state(), QStringLiteral("1100"));
    }

    void KeyboardShortcuts() {
        Config c;
        c.target_ip = QStringLiteral("127.0.0.2");
        Fixture f(c);
        LoopbackBoard board(static_cast<std::uint16_t>(f.config.port));
        f.StopTimer();
        f.form->show();
        QVERIFY(QTest::qWaitForWindowActive(f.form.get()));
        // Ctrl+Enter in the text sends it and leaves it as it was.
        auto* memo2 = f.get<QPlainTextEdit>("text_edit");
        f.get<QTabWidget>("main_tabs")->setCurrentIndex(1);
        memo2->setFocus();
        QTest::keyClicks(memo2, QStringLiteral("Ahoj"));
        // Return with Ctrl must be taken as the send command before the editor handles it, or the
        // text would gain a line break. Both the editor's text and the four bytes at the board are
        // checked.
        QTest::keyClick(memo2, Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(memo2->toPlainText(), QStringLiteral("Ahoj"));
        QCOMPARE(LogText(f.LastLog()), QStringLiteral("Paket odeslán na adresu [127.0.0.2:%1]").arg(f.config.port));
        QCOMPARE(board.Receive(), std::optional<QByteArray>("Ahoj"));

        // Ctrl+S is the menu's "Uložit frontu" (its file dialog is not driven here).
        QCOMPARE(f.form->findChild<QAction*>(QStringLiteral("save_queue_action"))->shortcut(),
                 QKeySequence(Qt::CTRL | Qt::Key_S));

        // Ctrl+Q ends the program: the window closes and config.cfg is written.
        QFile::remove(f.dir.file(QStringLiteral("config.cfg")));
        f.form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.form.get()));
        QTest::keyClick(f.form.get(), Qt::Key_Q, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(!f.form->isVisible(), 30000);
        QVERIFY(QFile::exists(f.dir.file(QStringLiteral("config.cfg"))));
    }

    void DatagramsFromAnotherAddressAreReportedOnce() {
        // The board on 127.0.0.3; a stranger on 127.0.0.2.
        Config c;
        c.target_ip = QStringLiteral("127.0.0.3");
        Fixture f(c);
        LoopbackBoard board(static_cast<std::uint16_t>(f.config.port), 0x7F000003);
        // The stranger is a bare socket. Binding it fixes its source address, which is what the
        // window compares with the target; its port stays 0, so the system picks one.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2, not the target
        QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(f.config.port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const QString line = QStringLiteral("Ignoruji datagramy z adresy 127.0.0.2 (není cílová adresa).");
        for (int i = 0; i < 3; ++i) ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Three datagrams were sent and one line is expected. Whether a second one follows is
        // settled at the end of the test, after later traffic has passed through.
        QTRY_COMPARE_WITH_TIMEOUT(LogText(f.LastLog()), line, 30000);
        // The others change nothing; a datagram from the target still arrives after them.
        board.SendToWindow("hi");
        // The count is exactly one, so none of the stranger's three datagrams entered the queue;
        // the bytes taken next confirm that it is the board's.
        QTRY_COMPARE_WITH_TIMEOUT(f.queued(), std::size_t{1}, 30000);
        QCOMPARE(f.TakeQueued(), QByteArray("hi"));
        ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        board.SendToWindow("hi");
        // The stranger's fourth datagram was sent before this one from the board. Once the board's
        // has been queued, the earlier one has been handled as well, so the count of log lines
        // below is final.
        QTRY_COMPARE_WITH_TIMEOUT(f.queued(), std::size_t{1}, 30000);
        ::close(fd);
        // filter keeps the lines that contain the text, so whatever a history line carries in
        // front of its message does not matter.
        QCOMPARE(LogLines(*f.form).filter(line).size(), 1);
    }

    void EveryControlHasANameForAssistiveTools() {
        Fixture f;
        f.form->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.form.get()));
        auto* pages = f.get<QTabWidget>("main_tabs");
        for (int i = 0; i < pages->count(); ++i) {
            // Each page has to be the current one while it is checked, because UnnamedControls
            // passes over widgets that are not visible. The tab title goes into the failure
            // message.
            pages->setCurrentIndex(i);
            const QStringList unnamed = UnnamedControls(f.form.get());
            QVERIFY2(unnamed.isEmpty(), qPrintable(pages->tabText(i) + QStringLiteral(": ") + unnamed.join(", ")));
        }
        // Icon buttons are read by their hints.
        for (const char* name : {"connect_button", "disconnect_button", "save_queue_button", "clear_queue_button",
                                 "settings_button", "send_file_button", "cancel_send_button", "send_text_button"}) {
            auto* b = f.get<QToolButton>(name);
            // These buttons show an icon and no text, so without a name taken from the tooltip a
            // screen reader would have nothing to say for them.
            QCOMPARE(AccessibleName(b), b->toolTip());
        }
        // The folder tree exposes every row it shows, the start folder among them.
        auto* tree = f.get<QTreeView>("directory_tree");
        const QString start = QDir(f.dir.path()).dirName();
        // The tree fills as the file system is read, so the start folder may not be there at
        // first. The size check after it makes sure that more than this single row is exposed.
        QTRY_VERIFY_WITH_TIMEOUT(AccessibleRows(tree).contains(start), 30000);
        QVERIFY(AccessibleRows(tree).size() > 1);
    }

    void HexViewKeepsUpWithTheLongestTextAndItsEdits() {
        Fixture f;
        f.StopTimer();
        f.form->show();
        QVERIFY(QTest::qWaitForWindowActive(f.form.get()));
        f.get<QTabWidget>("main_tabs")->setCurrentIndex(1);
        auto* memo2 = f.get<QPlainTextEdit>("text_edit");
        auto* memo3 = f.get<QPlainTextEdit>("hex_view");
        memo2->setFocus();
        // Compares the hex view with a fresh conversion of the whole text after each edit. A view
        // that updates just the changed part must end up the same as one built from nothing; the
        // step name tells which edit broke it.
        auto check = [&](const char* step) {
            const QString shown = memo3->toPlainText();
            const QString expected = ExpectedHex(memo2->toPlainText());
            // The hex view breaks its bytes into lines for display. Those breaks are not data, so
            // they are taken out before comparing, and the shape of the lines is checked
            // separately.
            QVERIFY2(QString(shown).remove(QLatin1Char('\n')) == expected, step);
            // Full lines of the same length, the last one possibly shorter.
            const QStringList lines = shown.split(QLatin1Char('\n'));
            for (int i = 0; i + 1 < lines.size(); ++i) QVERIFY2(lines[i].size() == lines[0].size(), step);
            // Three characters stand for one byte, so the length divided by 3 is the size the
            // label must show: "41 68 " is 6 characters and reads "2B".
            QCOMPARE(f.text("text_size_label"), QStringLiteral("%1B").arg(expected.size() / 3));
        };
        // Pasted: the longest plain text, lines and Czech letters in it.
        QString text;
        while (text.size() < 65507) text += QStringLiteral("Příliš žluťoučký kůň %1\n").arg(text.size());
        // Every line break will be sent as two bytes, so one character is given up for each. The
        // Czech letters take one byte each in Windows-1250, so the text stays within the plain
        // limit of 65507 bytes.
        text.truncate(65507 - text.count(QLatin1Char('\n')));
        QApplication::clipboard()->setText(text);
        QTest::keyClick(memo2, Qt::Key_V, Qt::ControlModifier);
        // The editor must take the whole paste unchanged, or the checks that follow would run on a
        // shorter text.
        QCOMPARE(memo2->toPlainText(), text);
        check("paste");
        // Typed in the middle, deleted, a line break, a selection replaced, back to the start.
        QTextCursor cursor = memo2->textCursor();
        // An insertion here moves every later byte, so the lines of the hex view after this point
        // have to shift and fill up again.
        cursor.setPosition(30001);
        memo2->setTextCursor(cursor);
        QTest::keyClicks(memo2, QStringLiteral("abc"));
        check("typed in the middle");
        // Backspace takes back the typed "c" and Delete removes the character after the cursor, so
        // the text shrinks on both sides of it.
        QTest::keyClick(memo2, Qt::Key_Backspace);
        QTest::keyClick(memo2, Qt::Key_Delete);
        check("deleted");
        // One character typed but two bytes added, 0D 0A: character and byte positions drift apart
        // at each line break, and an update by position has to allow for that.
        QTest::keyClick(memo2, Qt::Key_Return);
        check("line break");
        cursor.setPosition(100);
        // Moving with the anchor kept selects characters 100 to 199. One typed letter then
        // replaces a hundred, so far more is removed than added in a single edit.
        cursor.setPosition(200, QTextCursor::KeepAnchor);
        memo2->setTextCursor(cursor);
        QTest::keyClicks(memo2, QStringLiteral("X"));
        check("selection replaced, same length or not");
        // Position 5 holds the š of "Příliš", one byte in Windows-1250, and Z is one byte too. The
        // length stays the same, so an update that looked at sizes alone would miss this edit.
        cursor.setPosition(5);
        cursor.setPosition(6, QTextCursor::KeepAnchor);
        memo2->setTextCursor(cursor);
        QTest::keyClicks(memo2, QStringLiteral("Z"));
        check("one letter overwritten");
        QTest::keyClick(memo2, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(memo2, QStringLiteral("konec"));
        check("typed at the end");
        memo2->selectAll();
        QTest::keyClick(memo2, Qt::Key_Delete);
        check("all deleted");
        // An empty editor still has one block. More than one would mean that line breaks were left
        // behind when the bytes went.
        QCOMPARE(memo3->blockCount(), 1);
    }

    // --- text tab -----------------------------------------------------------------------

    void HexViewShowsTheBytesSent_data() {
        // Size counts bytes as sent, not characters: "Ahoj" with a break is 4 + 2 = 6, while the
        // three characters čŠ€ are one byte each. A letter that Windows-1250 lacks becomes 3F, a
        // question mark, and still counts as one byte.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("hex");
        QTest::addColumn<QString>("size");
        QTest::newRow("Ahoj and a line break")
            << QStringLiteral("Ahoj\n") << QStringLiteral("41 68 6F 6A 0D 0A ") << QStringLiteral("6B");
        QTest::newRow("two lines") << QStringLiteral("a\nb") << QStringLiteral("61 0D 0A 62 ") << QStringLiteral("4B");
        QTest::newRow("Czech letters") << QStringLiteral("čŠ€") << QStringLiteral("E8 8A 80 ") << QStringLiteral("3B");
        QTest::newRow("not in Windows-1250")
            << QStringLiteral("Жx") << QStringLiteral("3F 78 ") << QStringLiteral("2B");
    }

    void HexViewShowsTheBytesSent() {
        QFETCH(QString, typed);
        QFETCH(QString, hex);
        QFETCH(QString, size);
        Fixture f;
        auto* memo2 = f.get<QPlainTextEdit>("text_edit");
        // Typed key by key, Enter for a line break, as a user does (QTest's own key
        // clicks know ASCII only, so the letters go in as key events with their text).
        for (const QChar ch : typed) {
            if (ch == QLatin1Char('\n')) {
                QTest::keyClick(memo2, Qt::Key_Return);
            } else {
                // The key code is unknown and the text carries the letter, so the editor inserts
                // it as it would from any keyboard layout.
                QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
                QApplication::sendEvent(memo2, &press);
                QApplication::sendEvent(memo2, &release);
            }
        }
        QCOMPARE(f.get<QPlainTextEdit>("hex_view")->toPlainText(), hex);
        QCOMPARE(f.text("text_size_label"), size);

        memo2->selectAll();
        QTest::keyClick(memo2, Qt::Key_Delete);
        QCOMPARE(f.get<QPlainTextEdit>("hex_view")->toPlainText(), QString());
        QCOMPARE(f.get<QPlainTextEdit>("hex_view")->blockCount(), 1);
        // The size label reads "0B" after deleting, without the leading blank it has when the
        // window opens.
        QCOMPARE(f.text("text_size_label"), QStringLiteral("0B"));
    }

    void PlainTextGoesOutAsOneBareDatagram() {
        Config c;
        c.target_ip = QStringLiteral("127.0.0.2");
        Fixture f(c);
        LoopbackBoard board(static_cast<std::uint16_t>(f.config.port));
        f.get<QPlainTextEdit>("text_edit")->setPlainText(QStringLiteral("Ahoj\nč"));
        // The slot logs the sending before it returns, so the log is compared directly, while the
        // datagram itself is waited for at the board.
        f.form->onSendTextClicked();
        QCOMPARE(LogText(f.LastLog()), QStringLiteral("Paket odeslán na adresu [127.0.0.2:%1]").arg(f.config.port));
        // The board gets the datagram as it was typed, CR LF and Windows-1250.
        QCOMPARE(board.Receive(), std::optional<QByteArray>(Hex("41686f6a0d0ae8")));

        f.get<QPlainTextEdit>("text_edit")->clear();
        f.form->onSendTextClicked();  // an empty text is an empty datagram, logged all the same
        // One line from the opening and one for each of the two sends.
        QCOMPARE(LogLines(*f.form).size(), 3);
    }

    void ReliableTextGoesOutWithoutAConnectionNumberedAndKept() {
        Config c;
        c.secure_mode = 1;
        Fixture f(c);
        f.get<QPlainTextEdit>("text_edit")->setPlainText(QStringLiteral("Ahoj\n"));
        f.form->onSendTextClicked();
        QCOMPARE(LogText(f.LastLog()), QStringLiteral("Paket odeslán na adresu [127.0.0.1:%1]").arg(f.config.port));
        f.get<QPlainTextEdit>("text_edit")->clear();
        f.form->onSendTextClicked();
        // Inspect hands out the live link state, so the two fields under test are copied and
        // checked afterwards, outside the call. The remaining fields of the copy keep their
        // defaults and mean nothing here.
        const LinkCore link = f.form->link().Inspect([](const LinkCore& core) {
            LinkCore copy;
            copy.send_seq = core.send_seq;
            copy.unacked_list = core.unacked_list;
            return copy;
        });
        // The two texts took numbers 0 and 1, so the next to be given is 2. With no connection
        // nobody acknowledges them, and both stay in the list of unacknowledged packets.
        QCOMPARE(link.send_seq, std::uint16_t{2});
        QCOMPARE(link.unacked_list.size(), std::size_t{2});
        const SentPacket& first = link.unacked_list.front();
        // The packet is a four-byte header and the text. The header's last two bytes are the
        // number, high byte first: 0000 in this packet and 0001 in the empty one, which consists
        // of the header alone.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(first.data.data()), first.length),
                 Hex("cc010000") + QByteArray("Ahoj\r\n"));
        const SentPacket& empty = link.unacked_list.back();
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(empty.data.data()), empty.length), Hex("cc010001"));
    }

    void ReliableTextReachesAConnectedPeerAndIsAcknowledged() {
        // A board on 127.0.0.2 answers the CONNECT, gets the DATA packet and acknowledges it.
        Config c;
        c.secure_mode = 1;
        c.target_ip = QStringLiteral("127.0.0.2");
        Fixture f(c);
        LoopbackBoard board(static_cast<std::uint16_t>(f.config.port));
        f.StopTimer();
        f.form->onConnectClicked();
        QVERIFY(board.ServeUntil([&] { return f.form->link().connected(); }));
        QTRY_COMPARE_WITH_TIMEOUT(LogText(f.LastLog()), QStringLiteral("Spojení navázáno ze strany PC."), 30000);
        QVERIFY(!f.get<QToolButton>("connect_button")->isEnabled());
        QVERIFY(f.get<QToolButton>("disconnect_button")->isEnabled());
        f.get<QPlainTextEdit>("text_edit")->setPlainText(QStringLiteral("Ahoj\n"));
        f.form->onSendTextClicked();
        QCOMPARE(LogText(f.LastLog()), QStringLiteral("Paket odeslán na adresu [127.0.0.2:%1]").arg(f.config.port));
        std::vector<QByteArray> at_board;
        // The list of unacknowledged packets becomes empty when the board's ACK has been
        // processed, so this waits for the full round trip. What the board received is gathered in
        // at_board meanwhile.
        QVERIFY(board.ServeUntil(
            [&] { return f.form->link().Inspect([](const LinkCore& link) { return link.unacked_list.empty(); }); },
            &at_board));
        // One entry, without the header: the text arrived once and was not split.
        QCOMPARE(at_board, std::vector<QByteArray>{QByteArray("Ahoj\r\n")});
        f.form->onRefreshTimer();
        QCOMPARE(f.panel(3), QStringLiteral("Připraveno k odeslání"));

        f.form->onDisconnectClicked();
        QVERIFY(
            board.ServeUntil([&] { return LogText(f.LastLog()) == QStringLiteral("Spojení ukončeno ze strany PC."); }));
        QVERIFY(f.get<QToolButton>("connect_button")->isEnabled());
        QVERIFY(!f.get<QToolButton>("disconnect_button")->isEnabled());
        f.form->onRefreshTimer();
        // The same panel said ready while connected, so it follows the connection in both
        // directions.
        QCOMPARE(f.panel(3), QStringLiteral("Odpojeno"));
        // The text's ACK came before the disconnect's answer and added no line:
        // the history says a text was sent, not that it was acknowledged.
        const QStringList lines = LogLines(*f.form);
        // The index of the line before last would be negative with fewer than two lines, so the
        // count is checked first.
        QVERIFY(lines.size() >= 2);
        QCOMPARE(LogText(lines[lines.size() - 2]),
                 QStringLiteral("Paket odeslán na adresu [127.0.0.2:%1]").arg(f.config.port));
    }

    void TextLongerThanAModeAllowsIsRefused_data() {
        // The two modes have different limits: 1496 characters in reliable mode, where a four-byte
        // header brings the packet to 1500, and 65507 in plain mode. An empty message in a row
        // means that the text is accepted.
        QTest::addColumn<int>("secure");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("message");
        QTest::newRow("reliable 1497") << 1 << 1497
                                       << QStringLiteral("Text je příliš dlouhý: 1497 znaků (nejvýše 1496).");
        QTest::newRow("reliable 1496") << 1 << 1496 << QString();
        QTest::newRow("plain 65508") << 0 << 65508
                                     << QStringLiteral("Text je příliš dlouhý: 65508 znaků (nejvýše 65507).");
        QTest::newRow("plain 1400") << 0 << 1400 << QString();
    }

    void TextLongerThanAModeAllowsIsRefused() {
        QFETCH(int, secure);
        QFETCH(int, length);
        QFETCH(QString, message);
        Config c;
        c.secure_mode = secure;
        c.target_ip = QStringLiteral("127.0.0.2");
        Fixture f(c);
        LoopbackBoard board(static_cast<std::uint16_t>(f.config.port));
        // The text is the letter x throughout, with no line breaks, so its length in characters is
        // also its length in bytes.
        f.get<QPlainTextEdit>("text_edit")->setPlainText(QString(length, QLatin1Char('x')));
        f.form->onSendTextClicked();
        if (message.isEmpty()) {
            QCOMPARE(f.boxes.texts, QStringList());
            QCOMPARE(LogLines(*f.form).size(), 2);
            if (secure) {
                // The kept packet counts its header: 1496 + 4 = 1500. The plain datagram below has
                // exactly the length of the text.
                QCOMPARE(f.form->link().Inspect([](const LinkCore& link) { return link.unacked_list.front().length; }),
                         length + 4);
            } else {
                const std::optional<QByteArray> got = board.Receive();
                QVERIFY(got.has_value());
                QCOMPARE(got->size(), length);
            }
        } else {
            QCOMPARE(f.boxes.texts, QStringList{message});
            QCOMPARE(LogLines(*f.form).size(), 1);  // no "sent" line
            // A refused text must leave no trace in the link: no packet kept for resending and no
            // number used up. A used number would leave a gap in what the board receives next.
            QVERIFY(f.form->link().Inspect([](const LinkCore& link) { return link.unacked_list.empty(); }));
            QCOMPARE(f.form->link().Inspect([](const LinkCore& link) { return link.send_seq; }), std::uint16_t{0});
        }
    }
};

// Supplies main: it creates the application object that widgets need and runs the test slots. The
// class is declared in a source file and not in a header, so the generated moc code has to be
// included after it.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
