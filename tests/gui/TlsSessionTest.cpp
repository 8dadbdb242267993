// The console against a real qbcore whose command port speaks TLS with a
// self-signed certificate of its own: the client refuses it with its
// fingerprint, takes it by authority or by fingerprint, and the window asks
// once per host and remembers the answer.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/Tls.h"
#include "gui/BaseDialog.h"
#include "gui/GuiTests.h"
#include "gui/HttpClient.h"
#include "gui/Main.h"
#include "system/PortUtil.h"

namespace qb {

// Fixture whose fields are filled once by initTestCase and shared by every test: one core process,
// its port, the path of the certificate it writes and the fingerprint it reported.
class TlsSessionTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    uint16_t port_ = 0;
    // Stays -1 when the fork fails, and cleanupTestCase only signals a positive pid, so no
    // kill(-1) or kill(0) is ever sent.
    pid_t pid_ = -1;
    // The same PEM file serves two purposes: it is the CA file of the authority test, and it is
    // the source of the expected fingerprint.
    std::string certificate_;
    // Filled only from the refusal in initTestCase; if the core answered without a refusal it
    // stays empty and the QCOMPARE there fails.
    std::string fingerprint_;

    std::string Host(const std::string& name = "127.0.0.1") const {
        return "https://" + name + ":" + std::to_string(port_);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        port_ = systest::FreePort();
        const std::string conf = dir_.filePath("qbcore.conf").toStdString();
        const std::string data = dir_.filePath("data").toStdString();
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before the fork and the child reads all of it.
        std::ofstream(conf) << "CommandPort=" << port_ << "\nCommandTls=yes\nTlsSelfSigned=yes\n";
        pid_ = fork();
        QVERIFY(pid_ >= 0);
        // Child branch: execl replaces the process; _exit(127) runs only if exec fails, so the
        // child never returns into the test runner or runs its destructors.
        if (pid_ == 0) {
            execl(QB_CORE_BINARY, "qbcore", "run", "--data-dir", data.c_str(), "--config",
                  conf.c_str(), "--driver=memory", static_cast<char*>(nullptr));
            _exit(127);
        }
        certificate_ = data + "/tls-certificate.pem";
        TGUIHttpClient client;
        client.SetHost(Host());
        bool up = false;
        // Polls up to 200 times at 50 ms, about ten seconds. A certificate refusal also counts as
        // up, because the handshake reached the certificate; other errors, such as a refused
        // connection while the core starts, wait and retry.
        for (int i = 0; i < 200 && !up; ++i) {
            try {
                client.Execute(TXMLCommand::XmlGetSettings);
                up = true;
            } catch (const ECertificateNotTrusted& e) {
                fingerprint_ = e.Fingerprint();
                up = true;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        QVERIFY2(up, "the core does not answer");
        std::ifstream in(certificate_);
        std::ostringstream pem;
        pem << in.rdbuf();
        // The fingerprint in the refusal must equal the one computed from the file on disk, so the
        // pinning test can trust by it.
        QCOMPARE(fingerprint_, CertificateFingerprint(pem.str()));
    }
    void cleanupTestCase() {
        // Drops any handler lambda whose captured locals no longer exist.
        TDialogMessage::SetHandler(nullptr);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            // Reaps the child so no zombie is left behind.
            waitpid(pid_, &status, 0);
        }
    }

    void ClientTrustsByAuthorityOrFingerprint() {
        TGUIHttpClient client;
        client.SetHost(Host("localhost"));
        // Verification by authority: the self-signed certificate is its own CA, reached through
        // the name "localhost".
        client.SetCaFile(certificate_);
        QVERIFY(client.Execute(TXMLCommand::XmlGetSettings).Success());

        client.SetHost(Host());
        // Second leg: no CA at all, only the pinned fingerprint, with the IP literal as host.
        client.SetCaFile({});
        client.SetTrustedFingerprint(fingerprint_);
        QVERIFY(client.Execute(TXMLCommand::XmlGetSettings).Success());

        // Clear HTTP to the TLS port: no exchange, and not a certificate matter.
        client.SetHost("127.0.0.1:" + std::to_string(port_));
        // A URL without the https scheme must fail as a socket error; the empty catch below is the
        // passing path.
        try {
            client.Execute(TXMLCommand::XmlGetSettings);
            QFAIL("clear HTTP got through");
        } catch (const ECertificateNotTrusted&) {
            QFAIL("clear HTTP reported a certificate");
        } catch (const ESocketError&) {
        }
    }

    void WindowAsksOnceAndRemembersPerHost() {
        // Clears remembered trust from earlier runs, so the first Connect has to ask.
        QSettings().clear();
        std::vector<QString> asked;
        bool answer = false;
        // Answers every dialog with the current value of answer but records only confirmation
        // texts; the error box after a refusal is answered and not counted.
        TDialogMessage::SetHandler([&](TMessageKind kind, const QString& text) {
            if (kind == TMessageKind::mkConfirm) asked.push_back(text);
            return answer;
        });
        const QString host = QString::fromStdString(Host());
        {
            // Declined: no session, nothing remembered.
            TfmGUIMain w;
            QString error;
            QString reason;
            try {
                w.Connect(host, QString());
            } catch (const ECertificateNotTrusted& e) {
                error = QString::fromUtf8(e.what());
                reason = QString::fromStdString(e.Reason());
            }
            // The error box after "no" says why, and "not trusted" once.
            QVERIFY(!reason.isEmpty());
            // The reason appears in parentheses, and "not trusted" appears exactly once, in both
            // the exception text and the question.
            QVERIFY2(error.contains('(' + reason + ')'), qPrintable(error));
            QCOMPARE(error.count(QStringLiteral("not trusted")), 1);
            QVERIFY(!w.IsConnected());
            QCOMPARE(asked.size(), size_t{1});
            // The question shows the fingerprint and host:port, so the user can compare them with
            // the server.
            QVERIFY2(asked[0].contains(QString::fromStdString(fingerprint_)), qPrintable(asked[0]));
            QVERIFY2(asked[0].contains(QStringLiteral("127.0.0.1:%1").arg(port_)),
                     qPrintable(asked[0]));
            QVERIFY2(asked[0].contains('(' + reason + ')'), qPrintable(asked[0]));
            QCOMPARE(asked[0].count(QStringLiteral("not trusted")), 1);
        }
        // Saying yes connects and is stored for this host; the count reaches two.
        answer = true;
        {
            TfmGUIMain w;
            w.Connect(host, QString());
            QVERIFY(w.IsConnected());
            QCOMPARE(asked.size(), size_t{2});
        }
        // Now a question would be declined, so a successful connect with the count still at two
        // proves the stored answer was used.
        answer = false;
        {
            // Remembered: no question.
            TfmGUIMain w;
            w.Connect(host, QString());
            QVERIFY(w.IsConnected());
            QCOMPARE(asked.size(), size_t{2});
        }
        TDialogMessage::SetHandler(nullptr);
    }

    // The real message box: Cancel is its default button, so Return declines.
    void ReturnDoesNotTrust() {
        QSettings().clear();
        // No handler: the real QMessageBox appears, and Connect blocks in its modal loop until it
        // is answered.
        TDialogMessage::SetHandler(nullptr);
        bool cancel_is_default = false;
        QString text;
        // Polls every 10 ms, because the box exists only while Connect is blocked. The timer stops
        // itself once the box is found, so Return is sent only once.
        QTimer answer;
        connect(&answer, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            answer.stop();
            cancel_is_default = static_cast<QAbstractButton*>(box->defaultButton()) ==
                                box->button(QMessageBox::Cancel);
            text = box->text();
            // Return activates the default button; since that is Cancel, the connection is
            // declined.
            QTest::keyClick(box, Qt::Key_Return);
        });
        answer.start(10);
        TfmGUIMain w;
        bool refused = false;
        try {
            w.Connect(QString::fromStdString(Host()), QString());
        } catch (const ECertificateNotTrusted&) {
            refused = true;
        }
        QVERIFY2(!text.isEmpty(), "no question was asked");
        QVERIFY(cancel_is_default);
        QVERIFY(refused);
        QVERIFY(!w.IsConnected());
        // Declining leaves no TrustedCertificates entry in the settings.
        QVERIFY(!QSettings().contains(QStringLiteral("TrustedCertificates")));
    }
};

QB_GUI_TEST(TlsSessionTest);

}  // namespace qb

#include "TlsSessionTest.moc"
