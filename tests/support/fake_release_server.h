#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace quorrin::test {

struct FakeReleaseServerOptions {
    int status = 200;
    double delay_seconds = 0;
};

// The release metadata site as an HTTPS server on 127.0.0.1 (tests/support/fake_release_server.py).
// Its certificate is self-signed, made with openssl when the server starts, and valid for 127.0.0.1;
// only requests that name ca_file() as their trusted certificates can talk to it.
class FakeReleaseServer {
public:
    explicit FakeReleaseServer(const QByteArray &body, const FakeReleaseServerOptions &options = {});
    ~FakeReleaseServer();
    FakeReleaseServer(const FakeReleaseServer &) = delete;
    FakeReleaseServer &operator=(const FakeReleaseServer &) = delete;

    int port() const { return m_port; }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    // https://127.0.0.1:<port><path>
    QString url(const QString &path = QStringLiteral("/downloads/versions.json")) const;
    QString ca_file() const;
    // The request lines received so far ("GET /downloads/versions.json").
    QStringList requests() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
};

} // namespace quorrin::test
