// Start-up and shutdown of the main window: the endpoint and its failure texts,
// the start-up line and its time stamp, config.cfg read and written back in the
// start directory, and a shutdown that meets a worker waiting for the GUI.
#include <QLabel>
#include <QLocale>
#include <QTest>
#include <QTime>
#include <atomic>
#include <ctime>
#include <memory>

#include "app/event_text.h"
#include "common/history_line.h"
#include "common/worker.h"
#include "ui/main_window.h"
#include "ui/time_stamp.h"
#include "ui_test_support.h"

using namespace uitest;

namespace {

const QString kSuccessLine = QStringLiteral("Inicializace programu proběhla úspěšně.");
const QString kFailureLine = QStringLiteral("Chyba! Nepodařilo se inicializovat sockety.");

QString Line(const Event& e) { return QString::fromStdString(EventText(e)); }

// Logs numbered lines through the GUI thread for as long as the GUI serves it,
// the way a worker reports its progress.
class LoggingWorker : public Worker {
public:
    // `logged` counts the lines the GUI thread has taken; it outlives the worker.
    LoggingWorker(WorkerEnv env, std::atomic<int>& logged) : Worker(std::move(env), "logger"), logged_(logged) {}

protected:
    void Execute() override {
        while (!Terminated()) {
            if (!Synchronize([this] { env().report({.kind = EventKind::kSaved}); })) return;
            ++logged_;
        }
    }

private:
    std::atomic<int>& logged_;
};

}  // namespace

class StartupTest : public QObject {
    Q_OBJECT

private slots:
    void FreePortLogsTheSuccessLine() {
        StartDir dir;
        MessageCapture boxes;
        Config c;
        c.port = FreeUdpPort();
        dir.WriteConfig(c);
        MainWindow form;
        QCOMPARE(boxes.texts, QStringList());
        QCOMPARE(LogLines(form).size(), 1);
        QCOMPARE(LogText(LogLines(form).first()), kSuccessLine);
        QVERIFY(form.endpoint().is_open());
        QVERIFY2(!PortFree(c.port), "the window holds its port");
    }

    void PortHeldElsewhereShowsTheBindTextLogsTheFailureAndStillOpens() {
        StartDir dir;
        MessageCapture boxes;
        HeldPort other(0);
        QVERIFY(other.bound());
        Config c;
        c.port = other.port();
        dir.WriteConfig(c);
        MainWindow form;
        QCOMPARE(boxes.texts, QStringList{QStringLiteral("Problém s pojmenováním soketu!")});
        QCOMPARE(LogLines(form).size(), 1);
        QCOMPARE(LogText(LogLines(form).first()), kFailureLine);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
    }

    void PortAboveSixteenBitsBindsItsLowBitsAndEveryDisplayShowsThem() {
        // 98304 = 0x18000: the socket takes 0x8000 = 32768, and so does every display,
        // with a line that says why the port is not the one in the file.
        if (!PortFree(32768)) QSKIP("UDP port 32768 is in use on this machine");
        StartDir dir;
        MessageCapture boxes;
        Config c;
        c.port = 98304;
        dir.WriteConfig(c);
        {
            MainWindow form;
            QCOMPARE(boxes.texts, QStringList());
            QCOMPARE(form.endpoint().port(), std::uint16_t{32768});
            QVERIFY2(!PortFree(32768), "port 32768 is bound by the window");
            QCOMPARE(form.settings().port.load(), 32768);
            const QStringList lines = LogLines(form);
            QCOMPARE(lines.size(), 2);
            QCOMPARE(LogText(lines[0]),
                     Line({.kind = EventKind::kConfigPortOutOfRange, .count = 32768, .code = 98304}));
            QCOMPARE(LogText(lines[1]), kSuccessLine);
            auto* panel = form.findChild<QLabel*>(QStringLiteral("status_panel_1"));
            QCOMPARE(panel->text(), QStringLiteral("Cílová adresa: 127.0.0.1:32768"));
            form.onRefreshTimer();
            QCOMPARE(panel->text(), QStringLiteral("Cílová adresa: 127.0.0.1:32768"));
        }
        c.port = 32768;
        QCOMPARE(dir.ReadConfig(), ConfigText(c));
    }

    void UnreadableConfigLinesAreNamedAndTheOthersKept() {
        // A word where the mode belongs used to reset all nine settings, the target
        // included, and that went back to the file at exit.
        StartDir dir;
        MessageCapture boxes;
        Config c;
        c.port = FreeUdpPort();
        c.packet_length = 1400;
        QByteArray text = ConfigText(c);
        text.replace(0, 1, "reliable");
        text.replace("\r\n1400\r\n", "\r\n14OO\r\n");
        dir.WriteConfig(text);
        {
            MainWindow form;
            const QStringList lines = LogLines(form);
            QCOMPARE(lines.size(), 3);
            QCOMPARE(LogText(lines[0]),
                     Line({.kind = EventKind::kConfigValueUnreadable, .count = 1, .code = 1, .text = "reliable"}));
            QCOMPARE(LogText(lines[1]),
                     Line({.kind = EventKind::kConfigValueUnreadable, .count = 5, .code = 5, .text = "14OO"}));
            QCOMPARE(LogText(lines[2]), kSuccessLine);
            QCOMPARE(form.settings().target_ip, std::string("127.0.0.1"));
            QCOMPARE(form.settings().port.load(), c.port);
            QCOMPARE(form.endpoint().port(), static_cast<std::uint16_t>(c.port));
        }
        // What went back: the lines that could be read, the defaults for the two that could not.
        c.packet_length = 850;
        QCOMPARE(dir.ReadConfig(), ConfigText(c));
    }

    void StatusBarShowsModeTargetAndLinkFromTheStart() {
        // Before the first refresh, five seconds in, the bar must not say "UDP přenos"
        // with no target for a reliable configuration.
        const struct {
            int secure_mode;
            QString mode;
            QString transfer;
        } cases[] = {{1, QStringLiteral("Zabezpečený přenos"), QStringLiteral("Odpojeno")},
                     {0, QStringLiteral("UDP přenos"), QStringLiteral("Připraveno k odeslání")}};
        for (const auto& k : cases) {
            StartDir dir;
            MessageCapture boxes;
            Config c;
            c.secure_mode = k.secure_mode;
            c.port = FreeUdpPort();
            dir.WriteConfig(c);
            MainWindow form;
            auto panel = [&form](int i) {
                return form.findChild<QLabel*>(QStringLiteral("status_panel_%1").arg(i))->text();
            };
            QCOMPARE(panel(0), k.mode);
            QCOMPARE(panel(1), QStringLiteral("Cílová adresa: 127.0.0.1:%1").arg(c.port));
            QCOMPARE(panel(3), k.transfer);
        }
    }

    void StartUpLineCarriesTheLocaleTimeStamp() {
        StartDir dir;
        MessageCapture boxes;
        Config c;
        c.port = FreeUdpPort();
        dir.WriteConfig(c);
        const QLocale locale = QLocale::system();
        const std::time_t before = std::time(nullptr);
        MainWindow form;
        const std::time_t after = std::time(nullptr);
        const QString line = LogLines(form).first();
        // The stamp of some second while the window was created, then "> " and the text.
        bool matched = false;
        for (std::time_t t = before; t <= after && !matched; ++t) {
            std::tm local{};
            localtime_r(&t, &local);
            const QString stamp = HistoryTimeStamp(locale, QTime(local.tm_hour, local.tm_min, local.tm_sec));
            matched = line == stamp + QStringLiteral("> ") + kSuccessLine;
        }
        QVERIFY2(matched, qPrintable(line));
    }

    void TimeStampIsTheWholeLongTimeFormatOfEachLocale() {
        const struct {
            const char* locale;
            const char* expected;  // at 9:05:07
        } fixed[] = {{"fr_CA", "09 h 05 min 07 s"},
                     {"ja_JP",
                      "9\u6642"
                      "05\u5206"
                      "07\u79D2"},
                     {"cs_CZ", "9:05:07"},
                     {"en_US", "9:05:07 AM"}};
        for (const auto& c : fixed)
            QCOMPARE(HistoryTimeStamp(QLocale(QString::fromLatin1(c.locale)), QTime(9, 5, 7)),
                     QString::fromUtf8(c.expected));
    }

    void TheZoneIsDroppedWithItsBlankAndTheRestStaysAPattern() {
        const struct {
            const char* pattern;
            const char* expected;
        } cases[] = {
            {"H:mm:ss t", "H:mm:ss"},
            {"t HH:mm:ss", "HH:mm:ss"},
            {"h:mm:ss AP tttt", "h:mm:ss AP"},
            {"HH 'h' mm 'min' ss 's' t", "HH 'h' mm 'min' ss 's'"},
            {"HH:mm:ss 'It''s' t", "HH:mm:ss 'It''s'"},
            {"HH:mm:ss", "HH:mm:ss"},
        };
        for (const auto& c : cases)
            QCOMPARE(QString::fromStdString(TimeOfDayPattern(c.pattern)), QString::fromUtf8(c.expected));
    }

    void ConfigIsReadWithItsConversionsAndWrittenBackWhole() {
        // One line, a secure flag of 2, a hexadecimal port and a leading-zero octal delay.
        StartDir dir;
        MessageCapture boxes;  // port 32222 may be taken on this machine; that changes nothing here
        dir.WriteConfig(QByteArray("2 127.0.0.1 0x7DDE 010 850 10 5 10000 0"));
        {
            MainWindow form;
            QCOMPARE(form.settings().secure_mode.load(), true);
            QCOMPARE(form.settings().port.load(), 32222);
            QCOMPARE(form.settings().packet_delay.load(), 8);
        }
        QCOMPARE(dir.ReadConfig(), QByteArray("1\r\n127.0.0.1\r\n32222\r\n8\r\n850\r\n10\r\n5\r\n10000\r\n0\r\n"));
    }

    void ConfigGoesBackToTheStartDirectoryAfterBrowsing() {
        StartDir dir;
        MessageCapture boxes;
        Config c;
        c.port = FreeUdpPort();
        c.packet_length = 1234;
        dir.WriteConfig(c);
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("jinde")));
        {
            MainWindow form;
            form.ChangeDirectory(dir.file(QStringLiteral("jinde")));
            QCOMPARE(QDir::currentPath(), dir.file(QStringLiteral("jinde")));
            form.settings().packet_length = 999;
        }
        QVERIFY2(!QFile::exists(dir.file(QStringLiteral("jinde/config.cfg"))),
                 "nothing written where the user browsed");
        c.packet_length = 999;
        QCOMPARE(dir.ReadConfig(), ConfigText(c));
    }

    void ClosingWhileAWorkerWaitsForTheGuiNeitherHangsNorCrashes() {
        StartDir dir;
        MessageCapture boxes;
        Config c;
        c.port = FreeUdpPort();
        dir.WriteConfig(c);
        auto form = std::make_unique<MainWindow>();
        std::atomic<int> logged{0};
        // The window owns the worker and, at shutdown, waits for it without cancelling it.
        form->StartWorker(std::make_unique<LoggingWorker>(form->worker_env(), logged));
        QTRY_VERIFY_WITH_TIMEOUT(logged.load() >= 20, 30000);
        // No event is served from here on, so the worker is blocked in its next GUI call
        // (or about to be) when shutdown starts and has to wait for it.
        const int lines_before = LogLines(*form).size();
        form->close();
        QCOMPARE(lines_before - 1, logged.load());  // every line it logged is in the log, nothing after
        QCOMPARE(LogLines(*form).size(), lines_before);
        form.reset();
        QVERIFY2(!dir.ReadConfig().isEmpty(), "shutdown ran to the end and saved the settings");
    }
};

QTEST_MAIN(StartupTest)
#include "startup_test.moc"
