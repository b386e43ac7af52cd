// The program as a user runs it: started in a directory without config.cfg and
// ended by a termination signal, it still shuts down properly and writes the
// nine default lines there.
#include <signal.h>

#include <QProcess>
#include <QTest>

#include "common/settings.h"
#include "ui_test_support.h"

using namespace uitest;

namespace {

// Starts the real program in `dir` without a display.
void StartProgram(QProcess& program, const QString& dir) {
    program.setWorkingDirectory(dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(FK_PROGRAM_PATH), {});
}

}  // namespace

class ProgramTest : public QObject {
    Q_OBJECT

private slots:
    void SignalClosesTheWindowAndSavesTheSettings_data() {
        QTest::addColumn<int>("signo");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void SignalClosesTheWindowAndSavesTheSettings() {
        QFETCH(int, signo);
        // The defaults name the built-in target; the program only resolves it (a dotted
        // address, no lookup) and binds port 32222. It sends nothing while it starts and stops.
        StartDir dir;
        QProcess program;
        StartProgram(program, dir.path());
        QVERIFY2(program.waitForStarted(30000), qPrintable(program.errorString()));

        // Started once the start-up has reported on standard error (the success line,
        // or the bind failure box when something else holds port 32222).
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT(
            (err += program.readAllStandardError(),
             err.contains("Inicializace programu proběhla úspěšně.") || err.contains("Problém s pojmenováním soketu!")),
            30000);
        QVERIFY(!QFile::exists(dir.file(QStringLiteral("config.cfg"))));
        ::kill(static_cast<pid_t>(program.processId()), signo);
        QVERIFY2(program.waitForFinished(60000), "the program ended after the signal");
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(dir.ReadConfig(),
                 QByteArray("0\r\n") + kDefaultTargetIp + "\r\n32222\r\n0\r\n850\r\n10\r\n5\r\n10000\r\n0\r\n");
    }

    void SignalDuringTheStartUpMessageBoxStillEndsProperly() {
        // Another socket holds the port: the program waits in its message box at start-up,
        // before the window is shown, when the signal comes.
        StartDir dir;
        HeldPort other(0);
        QVERIFY(other.bound());
        Config c;
        c.port = other.port();
        c.packet_length = 1234;
        dir.WriteConfig(c);
        QProcess program;
        StartProgram(program, dir.path());
        QVERIFY2(program.waitForStarted(30000), qPrintable(program.errorString()));
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT(
            (err += program.readAllStandardError(), err.contains("Problém s pojmenováním soketu!")), 30000);
        ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
        QVERIFY2(program.waitForFinished(60000), "the program ended after the signal");
        err += program.readAllStandardError();
        QCOMPARE(program.exitCode(), 0);
        QVERIFY2(err.contains("Chyba! Nepodařilo se inicializovat sockety."), err.constData());
        QCOMPARE(dir.ReadConfig(), ConfigText(c));
    }
};

QTEST_MAIN(ProgramTest)
#include "program_test.moc"
