/*
 * Passes a second editor's command line over a local socket to the editor already running, which
 * answers with one byte. HandOverCommandLine sends and blocks until it is answered or a wait runs
 * out, while CHandOverServer receives from Qt's event loop and so may get a message in pieces.
 * Both sides take the socket's name from HandOverSocketName. A message is a four-byte length, low
 * byte first, and then that many bytes of body.
 */
#include "editor/app/handover.h"

#include "editor/core/commandline.h"
#include "platform/localpeer.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

QString HandOverSocketName() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder + QStringLiteral("/qrneditor-handover");
}

// Connecting, writing and waiting for the answer each have their own HANDOVER_TIMEOUT_MS, so the
// call can block for longer than one of them.
bool HandOverCommandLine(const std::u16string& line) {
    QLocalSocket socket;
    socket.connectToServer(HandOverSocketName());
    if (!socket.waitForConnected(HANDOVER_TIMEOUT_MS))
        return false;
    std::vector<uint8_t> message = EncodeHandOver(line);
    socket.write(reinterpret_cast<const char*>(message.data()), static_cast<qint64>(message.size()));
    if (!socket.waitForBytesWritten(HANDOVER_TIMEOUT_MS))
        return false;
    // The answer may have come in during the write, so the buffer is looked at before waiting.
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(HANDOVER_TIMEOUT_MS))
            return false;
    }
    char ack = 0;
    return socket.read(&ack, 1) == 1 && static_cast<uint8_t>(ack) == HANDOVER_ACK;
}

CHandOverServer::CHandOverServer(QObject* parent) : QObject(parent) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &CHandOverServer::Accept);
}

bool CHandOverServer::Listen() {
    QString name = HandOverSocketName();
    if (server_.listen(name))
        return true;
    if (server_.serverError() != QAbstractSocket::AddressInUseError)
        return false;
    // A socket file that nobody answers on is left from an editor that ended abnormally.
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(1000))
        return false;
    // Reached only after the probe got no answer; removing the name earlier would cut off a
    // running editor.
    QLocalServer::removeServer(name);
    return server_.listen(name);
}

namespace {

// One connection's message, read as it arrives.
struct Reader {
    QByteArray bytes;
    uint32_t expected = 0; // body bytes, once the head is read
};

} // namespace

void CHandOverServer::Accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!LocalPeerIsCurrentUser(socket->socketDescriptor())) {
            socket->abort();
            continue;
        }
        auto reader = std::make_shared<Reader>();
        // Counts from the accept and is not restarted by arriving data, so it limits the whole
        // message. The socket is its context, so it lapses once the socket is deleted.
        QTimer::singleShot(HANDOVER_TIMEOUT_MS, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, reader] {
            reader->bytes += socket->readAll();
            if (reader->expected == 0 && reader->bytes.size() >= 4) {
                const auto* head = reinterpret_cast<const uint8_t*>(reader->bytes.constData());
                // The bytes 44, 1, 0, 0 give 44 + 256 = 300, and the message is complete at 304
                // bytes.
                uint32_t count = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
                if (!HandOverLengthValid(count)) {
                    socket->abort();
                    return;
                }
                reader->expected = count;
            }
            if (reader->expected == 0 || static_cast<uint32_t>(reader->bytes.size()) < 4 + reader->expected)
                return;
            std::u16string line;
            // Bytes beyond the announced length are refused too.
            if (static_cast<uint32_t>(reader->bytes.size()) != 4 + reader->expected ||
                !DecodeHandOver(reinterpret_cast<const uint8_t*>(reader->bytes.constData()) + 4, reader->expected,
                                &line)) {
                socket->abort();
                return;
            }
            char ack = static_cast<char>(HANDOVER_ACK);
            socket->write(&ack, 1);
            socket->flush();
            socket->disconnectFromServer();
            // Emitted last, so that the sender has its answer before any slot starts work on the
            // line.
            emit commandLineReceived(QString::fromStdU16String(line));
        });
    }
}
