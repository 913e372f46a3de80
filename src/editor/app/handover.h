// Hand-over of a command line from a second editor to the running one.
//
// The running editor listens on a local socket in the user's runtime folder
// ($XDG_RUNTIME_DIR, which only that user can reach; the socket itself is made user-only).
// A connection is served only when its peer runs as the same user; its message (see
// editor/core/commandline.h) is read within HANDOVER_TIMEOUT_MS and checked for length and
// form before the command line is passed on; anything else closes the connection unread.
// The receiver answers HANDOVER_ACK once it has taken the text, and the second editor then
// exits with code 0.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QString>

constexpr int HANDOVER_TIMEOUT_MS = 5000;

// The full name of the hand-over socket of this user.
QString HandOverSocketName();

// Sends the command line to a running editor; true when one took it.
bool HandOverCommandLine(const std::u16string& line);

class CHandOverServer : public QObject {
    Q_OBJECT
public:
    explicit CHandOverServer(QObject* parent = nullptr);
    // Starts listening; false when another editor already listens or the socket cannot be made.
    bool Listen();

signals:
    void commandLineReceived(const QString& line);

private:
    void Accept();
    QLocalServer server_;
};
