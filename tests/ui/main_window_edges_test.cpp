// The main window where a user or a script has to be able to trust what it
// shows: a text with characters Windows-1250 lacks, a text that could not go
// out, the hex view when a text crosses the end of a hex line, a file whose
// name is not UTF-8, and the status bar in a font of its own. Each window
// starts in a temporary directory with a port of its own; its board is a
// socket of the test on 127.0.0.2 (the window binds 127.0.0.1 then).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScopeGuard>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "app/event_text.h"
#include "reliable/link.h"
#include "text_fit.h"
#include "ui/elided_label.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"
#include "ui_test_support.h"

using namespace uitest;

namespace {

// One window in its own start directory with its board, message boxes caught,
// the 5 s refresh stopped (each test refreshes when it looks).
struct Fixture {
    StartDir dir;
    MessageCapture boxes;
    Config config;
    std::unique_ptr<LoopbackBoard> board;
    std::unique_ptr<MainWindow> form;
    std::vector<QByteArray> native_files;

    // `files` are named by the bytes the file system holds and written before the window lists the folder.
    explicit Fixture(Config c = {}, const QList<QPair<QByteArray, QByteArray>>& files = {}) : config(c) {
        config.target_ip = QStringLiteral("127.0.0.2");
        if (config.port == 0) config.port = FreeUdpPort();
        board = std::make_unique<LoopbackBoard>(static_cast<std::uint16_t>(config.port));
        dir.WriteConfig(config);
        for (const auto& [name, bytes] : files) CreateNativeFile(name, bytes);
        form = std::make_unique<MainWindow>();
        get<QTimer>("refresh_timer")->stop();
    }
    // Qt cannot name a file whose name is not UTF-8, so the start directory could
    // not remove it: such files go by their bytes here.
    ~Fixture() {
        form.reset();
        for (const QByteArray& path : native_files) ::unlink(path.constData());
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    void CreateNativeFile(const QByteArray& name, const QByteArray& bytes) {
        const QByteArray path = QFile::encodeName(dir.path()) + '/' + name;
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) qFatal("cannot create %s", path.constData());
        native_files.push_back(path);
        const bool written = ::write(fd, bytes.constData(), bytes.size()) == bytes.size();
        ::close(fd);
        if (!written) qFatal("cannot write %s", path.constData());
    }

    template <class T = QWidget>
    T* get(const char* name) const {
        T* w = form->findChild<T*>(QString::fromLatin1(name));
        if (!w) qFatal("no control %s", name);
        return w;
    }
    QString text(const char* name) const { return get<QLabel>(name)->text(); }
    ElidedLabel* panel(int i) const { return get<ElidedLabel>(qPrintable(QStringLiteral("status_panel_%1").arg(i))); }
    QStringList Log() const {
        QStringList texts;
        for (const QString& line : LogLines(*form)) texts << LogText(line);
        return texts;
    }
    QString LastLog() const { return Log().isEmpty() ? QString() : Log().last(); }
    // The names the file list shows, top to bottom.
    QStringList ListedFiles() const {
        const QAbstractItemModel* model = get<QListView>("file_list")->model();
        QStringList names;
        for (int row = 0; row < model->rowCount(); ++row) names << model->index(row, 0).data().toString();
        return names;
    }
    QString SentLine() const { return QStringLiteral("Paket odeslán na adresu [127.0.0.2:%1]").arg(config.port); }
};

QString UnencodableNotice(int count) {
    return QString::fromStdString(EventText({.kind = EventKind::kTextUnencodable, .count = count}));
}

constexpr int kReliableHeaderBytes = 4;

}  // namespace

class MainWindowEdgesTest : public QObject {
    Q_OBJECT

private slots:
    // --- text tab -----------------------------------------------------------------------

    void CharactersWithoutAWindows1250FormAreCountedInTheHistory_data() {
        QTest::addColumn<int>("secure");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QByteArray>("payload");  // what the board gets (reliable: after the header)
        QTest::addColumn<int>("unencodable");
        QTest::newRow("Japanese") << 0 << QStringLiteral("日本") << QByteArray("??") << 2;
        QTest::newRow("Czech only: no notice")
            << 0 << QStringLiteral("Žluťoučký kůň") << QByteArray::fromHex("8e6c759d6f75e86bfd206bf9f2") << 0;
        QTest::newRow("beyond the basic plane, one character each")
            << 0 << QStringLiteral("a😀bЖ") << QByteArray("a?b?") << 2;
        QTest::newRow("reliable mode") << 1 << QStringLiteral("x日本語") << QByteArray("x???") << 3;
    }

    void CharactersWithoutAWindows1250FormAreCountedInTheHistory() {
        QFETCH(int, secure);
        QFETCH(QString, typed);
        QFETCH(QByteArray, payload);
        QFETCH(int, unencodable);
        Config c;
        c.secure_mode = secure;
        Fixture f(c);
        const int lines_before = f.Log().size();
        f.get<QPlainTextEdit>("text_edit")->setPlainText(typed);
        f.form->onSendTextClicked();
        QCOMPARE(f.boxes.texts, QStringList());
        // The sent line, then the notice after it.
        QStringList expected{f.SentLine()};
        if (unencodable > 0) expected << UnencodableNotice(unencodable);
        QCOMPARE(f.Log().mid(lines_before), expected);
        const std::optional<QByteArray> datagram = f.board->Receive();
        QVERIFY(datagram.has_value());
        QCOMPARE(datagram->mid(secure ? kReliableHeaderBytes : 0), payload);
    }

    void TextThatCouldNotGoOutIsReportedAndNotClaimedSent_data() {
        QTest::addColumn<int>("secure");
        QTest::addColumn<bool>("socket_closed");
        // Closed and not opened again, as a failed reopen after the settings dialog's OK leaves it.
        QTest::newRow("plain, no socket") << 0 << true;
        QTest::newRow("reliable, no socket") << 1 << true;
        // Port 0 (the dialog refuses it; the application takes it as given): the
        // system refuses every datagram to it.
        QTest::newRow("plain, port 0") << 0 << false;
        QTest::newRow("reliable, port 0") << 1 << false;
    }

    void TextThatCouldNotGoOutIsReportedAndNotClaimedSent() {
        QFETCH(int, secure);
        QFETCH(bool, socket_closed);
        Config c;
        c.secure_mode = secure;
        Fixture f(c);
        if (socket_closed) {
            f.form->endpoint().CloseAll();
        } else {
            QVERIFY(f.form->application().ChangeSettings([&f] { f.form->settings().port = 0; }).ok());
            QCOMPARE(f.form->settings().port.load(), 0);
            QVERIFY(f.form->endpoint().is_open());
        }
        const int lines_before = f.Log().size();
        // Characters without a Windows-1250 form too: nothing went out, so none is counted.
        f.get<QPlainTextEdit>("text_edit")->setPlainText(QStringLiteral("Ahoj 日本"));
        f.form->onSendTextClicked();
        const QStringList added = f.Log().mid(lines_before);
        QCOMPARE(added.size(), 1);
        QVERIFY2(added.first().startsWith(QStringLiteral("Chyba! Paket se nepodařilo odeslat: ")),
                 qPrintable(added.first()));
        QVERIFY2(f.Log().filter(QStringLiteral("Paket odeslán")).isEmpty(), qPrintable(f.Log().join('\n')));
        QCOMPARE(f.boxes.texts, QStringList());
        QVERIFY2(!f.board->Receive(0).has_value(), "nothing reached the board");
    }

    void SettingsThatWouldCutARunningTransferOffAreRefused_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("port") << QStringLiteral("port");
        QTest::newRow("target") << QStringLiteral("target");
        QTest::newRow("mode") << QStringLiteral("mode");
    }

    void SettingsThatWouldCutARunningTransferOffAreRefused() {
        // A new port or target while a file goes out left the transfer waiting
        // for answers that went elsewhere, and said nothing.
        QFETCH(QString, change);
        Config c;
        c.packet_length = 4;
        c.packet_delay = 600000;  // a long pause after the first datagram keeps the transfer running
        Fixture f(c, {{QByteArray("data.bin"), QByteArray("123456789abc")}});
        auto* dialog = new SettingsDialog(f.form->application(), f.form.get());
        f.form->SetSettingsDialog(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(f.form->SelectFile(QStringLiteral("data.bin")), 30000);
        f.form->onSendFileClicked();
        QCOMPARE(f.board->Receive(), std::optional<QByteArray>("1234"));

        f.form->onSettingsClicked();
        QComboBox* port = dialog->findChild<QComboBox*>(QStringLiteral("port_combo"));
        if (change == QStringLiteral("port")) {
            port->lineEdit()->selectAll();
            QTest::keyClicks(port->lineEdit(), QString::number(f.config.port == 65535 ? 1 : f.config.port + 1));
        } else if (change == QStringLiteral("target")) {
            dialog->findChild<QLineEdit*>(QStringLiteral("target_ip_edit"))->setText(QStringLiteral("127.0.0.3"));
        } else {
            dialog->findChild<QRadioButton*>(QStringLiteral("reliable_radio"))->click();
        }
        dialog->onOkClicked();
        QCOMPARE(f.boxes.texts, QStringList{QString::fromStdString(SettingsBlockedByTransferText())});
        QVERIFY(dialog->isVisible());
        const Settings& s = f.form->settings();
        QCOMPARE(s.port.load(), f.config.port);
        QCOMPARE(s.target_ip, std::string("127.0.0.2"));
        QCOMPARE(s.secure_mode.load(), false);
        QCOMPARE(f.form->endpoint().port(), std::uint16_t(f.config.port));
        QVERIFY(f.form->application().sending());

        // What does not move the endpoint applies during the transfer, which goes on.
        dialog->onCancelClicked();
        f.form->onSettingsClicked();
        QComboBox* queue = dialog->findChild<QComboBox*>(QStringLiteral("queue_size_combo"));
        queue->lineEdit()->selectAll();
        QTest::keyClicks(queue->lineEdit(), QStringLiteral("777"));
        dialog->onOkClicked();
        QCOMPARE(f.boxes.texts.size(), 1);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(s.queue_size.load(), 777);
        QVERIFY(f.form->endpoint().is_open());
        QVERIFY(f.form->application().sending());
        f.form->onCancelSendClicked();
        QTRY_COMPARE_WITH_TIMEOUT(f.LastLog(), QStringLiteral("Přenos zrušen!"), 30000);
        // The sender tells of its cancel before its thread has ended: wait for the end.
        QTRY_VERIFY_WITH_TIMEOUT(!f.form->application().transfer_running(), 30000);
        // With the transfer over, the port may change again.
        f.form->onSettingsClicked();
        port->lineEdit()->selectAll();
        const int new_port = FreeUdpPort();
        QTest::keyClicks(port->lineEdit(), QString::number(new_port));
        dialog->onOkClicked();
        QCOMPARE(f.boxes.texts.size(), 1);
        QCOMPARE(s.port.load(), new_port);
        QCOMPARE(f.form->endpoint().port(), std::uint16_t(new_port));
    }

    void HexViewFollowsATextAcrossTheEndOfAHexLine() {
        // Hidden, the view holds 16 bytes a line: the 17th byte starts a second line.
        Fixture f;
        auto* text_edit = f.get<QPlainTextEdit>("text_edit");
        auto* hex_view = f.get<QPlainTextEdit>("hex_view");
        const QString full_line = QStringLiteral("61 ").repeated(16);
        QTest::keyClicks(text_edit, QStringLiteral("a").repeated(16));
        QCOMPARE(hex_view->toPlainText(), full_line);
        QTest::keyClicks(text_edit, QStringLiteral("b"));
        QCOMPARE(hex_view->toPlainText(), full_line + QStringLiteral("\n62 "));
        QCOMPARE(f.text("text_size_label"), QStringLiteral("17B"));
        // Deleted again: the second line goes, with its line break.
        QTest::keyClick(text_edit, Qt::Key_Backspace);
        QCOMPARE(hex_view->toPlainText(), full_line);
        QCOMPARE(hex_view->blockCount(), 1);
        // A line break typed at the start moves every byte: both lines are rewritten.
        QTest::keyClick(text_edit, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClick(text_edit, Qt::Key_Return);
        QCOMPARE(hex_view->toPlainText(),
                 QStringLiteral("0D 0A ") + QStringLiteral("61 ").repeated(14) + QStringLiteral("\n61 61 "));
        QCOMPARE(f.text("text_size_label"), QStringLiteral("18B"));
    }

    // --- file tab -----------------------------------------------------------------------

    void FileNamedInAnyCodePageIsListedAndSent_data() {
        QTest::addColumn<QByteArray>("native");
        QTest::addColumn<QString>("shown");
        QTest::newRow("Windows-1250, not UTF-8") << QByteArray("\xE8tvrt.bin") << QStringLiteral("čtvrt.bin");
        QTest::newRow("UTF-8") << QByteArray("\xC5\xBElu\xC5\xA5.bin") << QStringLiteral("žluť.bin");
    }

    void FileNamedInAnyCodePageIsListedAndSent() {
        QFETCH(QByteArray, native);
        QFETCH(QString, shown);
        Fixture f({}, {{native, QByteArray("abc")}});
        QCOMPARE(f.ListedFiles(), QStringList({QStringLiteral("config.cfg"), shown}));
        QVERIFY(f.form->SelectFile(shown));
        QCOMPARE(f.text("file_size_label"), QStringLiteral("3B"));
        QCOMPARE(f.form->SelectedFile(), f.dir.file(shown));
        // Plain mode: the board gets the file as it is on disk.
        f.form->onSendFileClicked();
        QCOMPARE(f.text("file_name_label"), shown);
        QCOMPARE(f.board->Receive(), std::optional<QByteArray>("abc"));
        QTRY_VERIFY_WITH_TIMEOUT(f.LastLog().startsWith(QStringLiteral("Soubor odeslán za ")), 30000);
        // The history names the file as the list does.
        QVERIFY2(f.Log().contains(QStringLiteral("Odesílám soubor %1 ...").arg(f.dir.file(shown))),
                 qPrintable(f.Log().join('\n')));
        QCOMPARE(f.boxes.texts, QStringList());
    }

    void FileNotNamedInUtf8ThatAppearsIsListed() {
        Fixture f;
        f.CreateNativeFile(QByteArray("\x8Aipka.bin"), QByteArray("x"));
        QTRY_COMPARE_WITH_TIMEOUT(f.ListedFiles(),
                                  QStringList({QStringLiteral("config.cfg"), QStringLiteral("Šipka.bin")}), 30000);
        QVERIFY(::unlink(f.native_files.back().constData()) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(f.ListedFiles(), QStringList{QStringLiteral("config.cfg")}, 30000);
    }

    // --- status bar ---------------------------------------------------------------------

    // Last: it gives the status bar a font of its own for the rest of the process.
    void LastStatusPanelShowsEachOfItsTextsWhole_data() {
        QTest::addColumn<qreal>("extra_points");
        QTest::newRow("the labels' font") << qreal(0);
        // As a desktop may set it apart from the labels' one.
        QTest::newRow("a larger font for the status bar") << qreal(2);
    }

    void LastStatusPanelShowsEachOfItsTextsWhole() {
        QFETCH(qreal, extra_points);
        const QFont app_font = QApplication::font();
        QFont bar_font = app_font;
        bar_font.setPointSizeF(app_font.pointSizeF() + extra_points);
        QApplication::setFont(bar_font, "QStatusBar");
        const auto restore_font = qScopeGuard([&app_font] { QApplication::setFont(app_font, "QStatusBar"); });

        // A long pause after the first datagram keeps a transfer running while the panel is looked at.
        Config c;
        c.packet_length = 4;
        c.packet_delay = 600000;
        Fixture f(c, {{QByteArray("data.bin"), QByteArray("123456789abc")}});
        f.form->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.form.get()));
        QStatusBar* bar = f.form->statusBar();
        QCOMPARE(bar->font().pointSizeF(), bar_font.pointSizeF());
        // Every panel's text whole, and the last panel takes the rest of the bar.
        auto fault = [&](const QString& last_text) {
            QStringList faults = CutTexts(bar);
            if (f.panel(3)->text() != last_text) faults << QStringLiteral("last panel: \"%1\"").arg(f.panel(3)->text());
            if (f.panel(3)->geometry().right() != bar->contentsRect().right())
                faults << QStringLiteral("the last panel ends at %1 of %2")
                              .arg(f.panel(3)->geometry().right())
                              .arg(bar->contentsRect().right());
            return faults.join(QStringLiteral("; "));
        };

        f.form->onRefreshTimer();
        QVERIFY2(fault(QStringLiteral("Připraveno k odeslání")).isEmpty(),
                 qPrintable(fault(QStringLiteral("Připraveno k odeslání"))));

        QVERIFY(f.form->SelectFile(QStringLiteral("data.bin")));
        f.form->onSendFileClicked();
        QCOMPARE(f.board->Receive(), std::optional<QByteArray>("1234"));
        // And the board has sent something: the queue panel shows its longest text.
        f.board->SendToWindow(QByteArray("x"));
        QTRY_COMPARE_WITH_TIMEOUT(f.form->link().queue_fill().datagrams, std::size_t{1}, 30000);
        f.form->onRefreshTimer();
        QCOMPARE(f.panel(2)->text(), QStringLiteral("Ve frontě jsou data."));
        QVERIFY2(fault(QStringLiteral("Odesílám soubor ...")).isEmpty(),
                 qPrintable(fault(QStringLiteral("Odesílám soubor ..."))));

        f.form->onCancelSendClicked();
        QTRY_COMPARE_WITH_TIMEOUT(f.LastLog(), QStringLiteral("Přenos zrušen!"), 30000);
        f.form->settings().secure_mode = true;
        QTRY_COMPARE_WITH_TIMEOUT((f.form->onRefreshTimer(), f.panel(3)->text()), QStringLiteral("Odpojeno"), 30000);
        QCOMPARE(f.panel(0)->text(), QStringLiteral("Zabezpečený přenos"));
        QVERIFY2(fault(QStringLiteral("Odpojeno")).isEmpty(), qPrintable(fault(QStringLiteral("Odpojeno"))));
    }
};

QTEST_MAIN(MainWindowEdgesTest)
#include "main_window_edges_test.moc"
