/*
 * A Python HTTPS server is run as a child process with a certificate made for it on the spot. The
 * constructor works in a fixed order: certificate and key, body file, server start, then the port
 * from the first output line. Certificate, key, body and logs share one temporary folder, which is
 * how requests() can read what the server has logged.
 */
#include "support/fake_release_server.h"

#include "support/fake_comfyui.h"
#include "support/temp_install.h"
#include "support/test_paths.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <chrono>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace quorrin::test {

FakeReleaseServer::FakeReleaseServer(const QByteArray &body, const FakeReleaseServerOptions &options)
{
    if (!m_dir.isValid())
        throw std::runtime_error("could not create a temporary folder");
    // A throw-away certificate for 127.0.0.1, valid for a day: nothing outside this test trusts it.
    QProcess openssl;
    openssl.setProgram(u"openssl"_s);
    // "-nodes" leaves the key without a passphrase, so the server can load it unattended. The
    // address is also given as subjectAltName because TLS clients check an IP address there rather
    // than rely on the common name.
    openssl.setArguments({u"req"_s, u"-x509"_s, u"-newkey"_s, u"rsa:2048"_s, u"-nodes"_s, u"-days"_s, u"1"_s,
                          u"-subj"_s, u"/CN=127.0.0.1"_s, u"-addext"_s, u"subjectAltName=IP:127.0.0.1"_s, u"-keyout"_s,
                          m_dir.filePath(u"key.pem"_s), u"-out"_s, ca_file()});
    // openssl reports errors on standard error; merging the channels lets readAll() below include
    // them in the exception.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start();
    // waitForFinished() is also false when openssl could not be started at all.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        throw std::runtime_error("openssl could not make a certificate: " + openssl.readAll().toStdString());

    // The server is given file paths, not contents, so the body has to be on disk before it
    // starts.
    write_file(m_dir.filePath(u"body"_s), body);
    m_process.setProgram(FakeComfyUI::python());
    m_process.setArguments({QStringLiteral(QRN_SOURCE_DIR) + u"/tests/support/fake_release_server.py"_s, u"--cert"_s,
                            ca_file(), u"--key"_s, m_dir.filePath(u"key.pem"_s), u"--body"_s, m_dir.filePath(u"body"_s),
                            u"--status"_s, QString::number(options.status), u"--delay"_s,
                            QString::number(options.delay_seconds), u"--requests-log"_s,
                            m_dir.filePath(u"requests.log"_s)});
    // A file cannot fill up and block the server as an unread pipe could, and its text goes into
    // the exception below.
    m_process.setStandardErrorFile(m_dir.filePath(u"server.log"_s));
    m_process.start();
    if (!m_process.waitForStarted(10000))
        throw std::runtime_error("could not start the release server");
    // The wait ends with a full line, after 20 seconds, or as soon as the process exits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!m_process.canReadLine() && std::chrono::steady_clock::now() < deadline &&
           m_process.state() == QProcess::Running)
        m_process.waitForReadyRead(100);
    // With no output this is empty, so the match fails and the log is reported.
    const QString first = QString::fromUtf8(m_process.readLine());
    const QRegularExpressionMatch match = QRegularExpression(u"^port=(\\d+)"_s).match(first);
    if (!match.hasMatch())
        throw std::runtime_error("the release server did not report its port: " +
                                 read_file(m_dir.filePath(u"server.log"_s)).toStdString());
    m_port = match.captured(1).toInt();
}

// Closing the input asks the server to end, and kill follows after 3 seconds. m_dir is declared
// before m_process, so the folder is removed last.
FakeReleaseServer::~FakeReleaseServer()
{
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

QString FakeReleaseServer::url(const QString &path) const
{
    return u"https://127.0.0.1:%1%2"_s.arg(m_port).arg(path);
}

// A self-signed certificate is its own issuer, so this one file is both what the server presents
// and what a client has to trust.
QString FakeReleaseServer::ca_file() const
{
    return m_dir.filePath(u"cert.pem"_s);
}

QStringList FakeReleaseServer::requests() const
{
    const QString log = m_dir.filePath(u"requests.log"_s);
    // No log file yet counts as no requests.
    if (!QFileInfo::exists(log))
        return {};
    return QString::fromUtf8(read_file(log)).split(u'\n', Qt::SkipEmptyParts);
}

} // namespace quorrin::test
