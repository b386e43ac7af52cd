// The main window against a real board: e2e_ns_tests runs this inside the PC's
// network namespace on the offscreen platform, one test function per run,
// after writing config.cfg (aimed at the board) into FK_E2E_DIR. The harness
// checks the board's side: what it received, what went over the wire.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTest>
#include <QToolButton>
#include <cstdint>
#include <memory>
#include <vector>

#include "ui/main_window.h"
#include "ui/message_box.h"

namespace {

constexpr int kConnectLimitMs = 30000;
constexpr int kSendLimitMs = 120000;

QStringList LogTexts(const MainWindow& form) {
    QStringList texts;
    auto* memo = form.findChild<QPlainTextEdit*>(QStringLiteral("history_log"));
    if (!memo) return texts;
    for (const QString& line : memo->toPlainText().split(QLatin1Char('\n'))) {
        const int at = line.indexOf(QStringLiteral("> "));
        texts << (at < 0 ? line : line.mid(at + 2));
    }
    return texts;
}

bool Logged(const MainWindow& form, const QString& start) {
    const QStringList texts = LogTexts(form);
    return std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.startsWith(start); });
}

void Click(MainWindow& form, const char* name) {
    auto* button = form.findChild<QToolButton*>(QString::fromLatin1(name));
    QVERIFY2(button, name);
    QVERIFY2(button->isEnabled(), name);
    QTest::mouseClick(button, Qt::LeftButton);
}

}  // namespace

class E2eWindow : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<MainWindow> form_;
    QStringList messages_;

    // The window as the program opens it, in FK_E2E_DIR with its config.cfg.
    void Open() {
        QVERIFY(QDir::setCurrent(qEnvironmentVariable("FK_E2E_DIR")));
        form_ = std::make_unique<MainWindow>();
        form_->show();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
        QVERIFY(Logged(*form_, QStringLiteral("Inicializace programu proběhla úspěšně.")));
    }

    void ConnectFromPc() {
        Click(*form_, "connect_button");
        QTRY_VERIFY_WITH_TIMEOUT(Logged(*form_, QStringLiteral("Spojení navázáno ze strany PC.")), kConnectLimitMs);
    }

private slots:
    void init() {
        SetMessageBoxHook([this](QWidget*, const QString& text) { messages_ << text; });
    }

    void cleanup() {
        if (form_) {
            for (const QString& t : LogTexts(*form_)) qInfo("history: %s", qPrintable(t));
            form_->close();
            form_.reset();
        }
        SetMessageBoxHook({});
        QVERIFY2(messages_.isEmpty(), qPrintable(messages_.join(QStringLiteral(" | "))));
    }

    // Connect, pick FK_E2E_FILE in the file list, press send, wait for the report.
    void sendFile() {
        const QFileInfo file(qEnvironmentVariable("FK_E2E_FILE"));
        QVERIFY(file.exists());
        Open();
        ConnectFromPc();
        form_->ChangeDirectory(file.absolutePath());
        QTRY_VERIFY_WITH_TIMEOUT(form_->SelectFile(file.fileName()), kConnectLimitMs);
        QCOMPARE(form_->SelectedFile(), file.absoluteFilePath());
        Click(*form_, "send_file_button");
        QTRY_VERIFY_WITH_TIMEOUT(
            Logged(*form_, QStringLiteral("Soubor odeslán za ")) || Logged(*form_, QStringLiteral("Nepodařilo")),
            kSendLimitMs);
        QVERIFY(Logged(*form_, QStringLiteral("Soubor odeslán za ")));
    }

    // A board that connects, sends, and connects again as after a restart
    // (the harness runs two boards one after the other, of kFirstBoardBytes and
    // kSecondBoardBytes): the history says where the queue was cut, and the
    // queue, written to FK_E2E_DIR/queue.bin for the harness, keeps both.
    void receiveAcrossRestart() {
        constexpr qsizetype kFirstBoardBytes = 50000;
        constexpr qsizetype kSecondBoardBytes = 60000;
        Open();
        QTRY_VERIFY_WITH_TIMEOUT(Logged(*form_, QStringLiteral("Spojení navázáno ze strany FPGA.")), kConnectLimitMs);
        QTRY_VERIFY_WITH_TIMEOUT(Logged(*form_, QStringLiteral("FPGA navázalo spojení znovu.")), kSendLimitMs);
        QVERIFY(LogTexts(*form_).contains(
            QStringLiteral("FPGA navázalo spojení znovu. Z předchozího spojení přijato %1 bajtů; data, která za nimi "
                           "ve frontě následují, patří novému spojení.")
                .arg(kFirstBoardBytes)));
        QTRY_VERIFY_WITH_TIMEOUT(
            form_->link().queue_fill().bytes == static_cast<std::size_t>(kFirstBoardBytes + kSecondBoardBytes),
            kSendLimitMs);
        std::vector<QueuedDatagram> queued;
        form_->link().TakeQueued(queued, SIZE_MAX);
        QFile out(QDir(qEnvironmentVariable("FK_E2E_DIR")).filePath(QStringLiteral("queue.bin")));
        QVERIFY(out.open(QIODevice::WriteOnly));
        for (const QueuedDatagram& d : queued)
            QCOMPARE(out.write(reinterpret_cast<const char*>(d.data.data()), d.length()), qint64{d.length()});
    }

    // A board left in plain mode with echo: the send fails, and the history says why.
    void sendToEchoingBoard() {
        const QFileInfo file(qEnvironmentVariable("FK_E2E_FILE"));
        QVERIFY(file.exists());
        Open();
        ConnectFromPc();  // the echo of the CONNECT passes for the answer
        form_->ChangeDirectory(file.absolutePath());
        QTRY_VERIFY_WITH_TIMEOUT(form_->SelectFile(file.fileName()), kConnectLimitMs);
        Click(*form_, "send_file_button");
        QTRY_VERIFY_WITH_TIMEOUT(
            Logged(*form_, QStringLiteral("Soubor odeslán za ")) || Logged(*form_, QStringLiteral("Nepodařilo")),
            kSendLimitMs);
        QVERIFY(!Logged(*form_, QStringLiteral("Soubor odeslán za ")));
        QVERIFY(LogTexts(*form_).contains(
            QStringLiteral("Chyba! FPGA posílá zpět datagramy, které mu PC poslalo: není nastaveno na UDP přenos?")));
        QCOMPARE(form_->link().queue_fill().datagrams, std::size_t{0});
    }

    // Closing the window while connected: the window's shutdown says goodbye.
    void closeWhileConnected() {
        Open();
        ConnectFromPc();
        QVERIFY(form_->link().connected());
        form_->close();
    }

    // Closing it while the board has not answered the connect request yet.
    void closeWhileConnectRequested() {
        Open();
        Click(*form_, "connect_button");
        QVERIFY(form_->link().Inspect([](const LinkCore& link) { return link.pc_connect_pending; }));
        QVERIFY(!form_->link().connected());
        form_->close();
    }
};

QTEST_MAIN(E2eWindow)
#include "e2e_window.moc"
