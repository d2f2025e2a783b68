/*
 * Drives a local server with one misbehaving client at a time and measures whether a well-behaved
 * one is still served meanwhile. Raw and Ws speak HTTP and WebSocket over a bare socket, so that a
 * row can send malformed or unfinished traffic; a row function returns an empty string when the
 * answers were right. run() puts the row on one thread and a memory sampler on another, and probes
 * through Healthy on the calling thread, where the Qt events of its socket are processed.
 * Healthy::prepare() has to succeed before run(), since the probes need its token and its
 * subscription.
 */
#include "abuse.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QUrl>
#include <QWebSocket>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace abuse {

namespace {

    // A plain blocking TCP client to 127.0.0.1, with bounded waits.
    class Raw
    {
    public:
        // Does not report a failed connect: m_fd is then -1, which poll() ignores, so send()
        // returns false after its stall time and receive() returns nothing after its full wait. A
        // row sees that as status 0 or as no frame.
        explicit Raw(quint16 port)
        {
            m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                ::close(m_fd);
                // Keeps the destructor from closing the same descriptor number again, which might
                // by then belong to another thread.
                m_fd = -1;
            }
        }
        ~Raw()
        {
            if (m_fd >= 0)
                ::close(m_fd);
        }
        // A copy would share the descriptor, and both destructors would close it.
        Raw(const Raw &) = delete;
        Raw &operator=(const Raw &) = delete;

        bool ok() const { return m_fd >= 0; }

        // Sends all of `data` unless the peer stops taking it for `stall`.
        bool send(std::string_view data, std::chrono::milliseconds stall = 5s)
        {
            while (!data.empty()) {
                pollfd p{ m_fd, POLLOUT, 0 };
                // The wait starts afresh in each round, so `stall` bounds a pause in the peer's
                // reading, not the whole transfer.
                if (::poll(&p, 1, int(stall.count())) != 1)
                    return false;
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
                // SIGPIPE that would end the test process. MSG_DONTWAIT takes only what fits now;
                // without it this blocking socket could wait past `stall` for room for the rest.
                const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    return false;
                if (n > 0)
                    data.remove_prefix(size_t(n));
            }
            return true;
        }

        // Reads what arrives within `wait`; stops early once `done` is satisfied or the peer closes.
        std::string receive(std::chrono::milliseconds wait, const std::function<bool(const std::string &)> &done)
        {
            QDeadlineTimer deadline(wait);
            // `done` is asked before the first read, so input left over from an earlier call can
            // satisfy it without waiting. An empty `done` means reading until the deadline or the
            // close.
            while (!deadline.hasExpired() && !(done && done(m_in))) {
                pollfd p{ m_fd, POLLIN, 0 };
                // At least 1 ms, so that the last fraction of a millisecond does not become a busy
                // loop. A timeout or an interrupted poll goes back to the deadline check.
                if (::poll(&p, 1, int(std::max<qint64>(1, deadline.remainingTime()))) != 1)
                    continue;
                char buffer[64 * 1024];
                const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    // Set for an orderly end (0) and for an error such as a reset (-1) alike; a
                    // mere timeout leaves it false, which is how halfHead tells the two apart.
                    m_closed = true;
                    break;
                }
                m_in.append(buffer, size_t(n));
            }
            // Returns a copy of everything not yet consumed. The bytes stay in m_in until a caller
            // erases them through input(), as Ws does after each frame.
            return m_in;
        }

        // An HTTP response head and its Content-Length body.
        std::string response(std::chrono::milliseconds wait = 10s)
        {
            // Complete once the blank line and the announced body are in: with the blank line at
            // offset 80 and a Content-Length of 20, that is 80 + 4 + 20 = 104 bytes. A missing
            // header, or a match that lies only in the body, counts as length 0. Nothing is
            // consumed, so one Raw serves for one response.
            return receive(wait, [](const std::string &in) {
                const auto end = in.find("\r\n\r\n");
                if (end == std::string::npos)
                    return false;
                const auto at = in.find("Content-Length: ");
                const size_t length = at == std::string::npos || at > end ? 0 : std::stoul(in.substr(at + 16));
                return in.size() >= end + 4 + length;
            });
        }

        bool closed() const { return m_closed; }
        std::string &input() { return m_in; }

    private:
        int m_fd = -1;
        bool m_closed = false;
        std::string m_in;
    };

    int statusOf(const std::string &response)
    {
        // In "HTTP/1.1 401 Unauthorized" the code starts at offset 9 and ends before offset 12,
        // and atoi stops at the space. An empty or foreign answer gives 0, which no row expects,
        // so silence is reported as a wrong status.
        return response.starts_with("HTTP/1.1 ") && response.size() >= 12 ? std::atoi(response.c_str() + 9) : 0;
    }

    std::string base64url(const std::string &text)
    {
        return QByteArray::fromStdString(text)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            .toStdString();
    }

    std::string request(const Target &t,
        const std::string &method,
        const std::string &path,
        const std::string &extraHeaders = {},
        const std::string &body = {})
    {
        // Content-Length is computed from `body` unless the body is empty and `extraHeaders`
        // brings its own. hugeContentLength relies on this: two differing lengths in one head
        // would test something else.
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + t.publishableKey.toStdString()
            + "\r\nContent-Type: application/json\r\n" + extraHeaders
            + (body.empty() && extraHeaders.find("Content-Length") != std::string::npos
                    ? ""
                    : "Content-Length: " + std::to_string(body.size()) + "\r\n")
            + "\r\n" + body;
    }

    // A WebSocket client over Raw: the handshake, masked text frames out, frames in.
    class Ws
    {
    public:
        Ws(const Target &t, const std::string &apikey)
            : m_raw(t.port)
        {
            // Escaped because characters such as '&' or '+' in a key would change the meaning of
            // the query string.
            const std::string key = QUrl::toPercentEncoding(QString::fromStdString(apikey)).toStdString();
            m_raw.send("GET /realtime/v1/websocket?vsn=2.0.0&apikey=" + key
                + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
            const std::string in = m_raw.receive(10s, [](const std::string &in) {
                return in.find("\r\n\r\n") != std::string::npos;
            });
            // Any other status, or no answer within 10 s, leaves the object usable but not
            // upgraded; callers ask upgraded() where the difference matters.
            m_upgraded = in.starts_with("HTTP/1.1 101");
            // The server may send its first frames together with the response head. Only the head
            // is removed, so next() finds those bytes at the front of the buffer.
            if (const auto end = in.find("\r\n\r\n"); end != std::string::npos)
                m_raw.input().erase(0, end + 4);
        }

        bool upgraded() const { return m_upgraded; }

        bool sendText(std::string_view text)
        {
            // Client frames are masked; a zero mask leaves the payload as it is.
            std::string frame(1, char(0x81));
            // The length has three forms: up to 125 in the second byte, up to 65535 in two more
            // bytes, beyond that in eight, high byte first. A text of 500 bytes gives 126, then
            // 0x01 0xf4; 0x80 is the mask bit that client frames must carry.
            if (text.size() < 126) {
                frame += char(0x80 | text.size());
            } else if (text.size() < 65536) {
                frame += char(0x80 | 126);
                frame += char(text.size() >> 8);
                frame += char(text.size() & 0xff);
            } else {
                frame += char(0x80 | 127);
                for (int shift = 56; shift >= 0; shift -= 8)
                    frame += char((uint64_t(text.size()) >> shift) & 0xff);
            }
            frame += std::string(4, '\0');
            frame += text;
            return m_raw.send(frame);
        }

        struct Frame {
            int opcode = -1; // -1: none within the wait
            std::string payload;
        };

        // Takes one frame off the front of the buffer, so several that arrived in one read come
        // out one call at a time. On a timeout or a close in mid-frame the opcode stays -1 and the
        // partial bytes are kept for the next call.
        Frame next(std::chrono::milliseconds wait)
        {
            Frame frame;
            size_t length = 0;
            size_t header = 0;
            // Besides answering whether a whole frame is there, this sets `length` and `header`
            // for the code below. They are worked out anew from the start of the buffer on every
            // call, as more bytes arrive.
            const auto complete = [&](const std::string &in) {
                if (in.size() < 2)
                    return false;
                length = size_t(in[1] & 0x7f);
                header = 2;
                if (length == 126 && in.size() >= 4) {
                    // The casts to uint8_t matter where char is signed: 0x01 0xf4 must give 256 +
                    // 244 = 500, while a sign-extended 0xf4 would set all the high bits.
                    length = (size_t(uint8_t(in[2])) << 8) | uint8_t(in[3]);
                    header = 4;
                } else if (length == 127 && in.size() >= 10) {
                    length = 0;
                    for (int i = 2; i < 10; ++i)
                        length = (length << 8) | uint8_t(in[i]);
                    header = 10;
                } else if (length >= 126) {
                    // The extended length itself has not fully arrived, so 126 or 127 is still a
                    // marker here and not a size.
                    return false;
                }
                return in.size() >= header + length;
            };
            const std::string &in = m_raw.receive(wait, complete);
            // receive() also returns when time runs out or the peer closes, so completeness is
            // checked again; this call also leaves `length` and `header` matching the returned
            // bytes.
            if (!complete(in))
                return frame;
            frame.opcode = in[0] & 0x0f;
            frame.payload = in.substr(header, length);
            // `in` is a copy, so erasing here does not touch the payload taken from it.
            m_raw.input().erase(0, header + length);
            return frame;
        }

        // The next frame that is a reply to `ref` (others are skipped), or nothing within `wait`.
        std::optional<json> replyTo(const std::string &ref, std::chrono::milliseconds wait)
        {
            QDeadlineTimer deadline(wait);
            while (!deadline.hasExpired()) {
                const Frame frame = next(std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
                // Opcode 1 is text. A close frame, another kind of frame, or -1 for nothing
                // received ends the search at once instead of using up the wait.
                if (frame.opcode != 1)
                    return std::nullopt;
                // Without exceptions: bad JSON becomes a discarded value that fails is_array() and
                // is skipped. An exception escaping from a row's thread would end the whole test
                // process.
                json message = json::parse(frame.payload, nullptr, false);
                if (message.is_array() && message.size() == 5 && message[1] == ref)
                    return message[4];
            }
            return std::nullopt;
        }

    private:
        Raw m_raw;
        bool m_upgraded = false;
    };

    std::string frame(const std::string &ref, const std::string &topic, const std::string &event, json payload)
    {
        // The five-element message: join reference, reference, topic, event, payload. Both
        // references are the same here, and replyTo() matches on the second.
        return json::array({ ref, ref, topic, event, std::move(payload) }).dump();
    }

    json binding(int i)
    {
        // The number makes each filter different, so the server cannot treat many bindings as
        // repeats of one.
        return json{ { "event", "*" },
            { "schema", "public" },
            { "table", "jobs" },
            { "filter", "transcript=eq.abuse-" + std::to_string(i) } };
    }

    std::string algNumberToken()
    {
        // The header is valid JSON, but "alg" holds a number where a JWT has a string; code that
        // reads it as a string without checking the type meets the wrong one.
        return base64url(R"({"alg":1,"typ":"JWT"})") + "." + base64url(R"({"role":"anon"})") + ".c2ln";
    }

    QString badAlgToken(const Target &t)
    {
        const std::string token = algNumberToken();
        // The same token goes once as the API key and once as the bearer token, each on a fresh
        // connection, since both headers lead to token parsing.
        for (const std::string &headers : { "apikey: " + token + "\r\n", "Authorization: Bearer " + token + "\r\n" }) {
            Raw raw(t.port);
            // A second apikey header replaces the first.
            raw.send(request(t, "GET", "/rest/v1/jobs?select=id", headers));
            if (const int status = statusOf(raw.response()); status != 401)
                return u"REST answered %1 instead of 401"_s.arg(status);
        }
        Ws ws(t, token);
        const auto frame = ws.next(10s);
        // A close frame (opcode 8) starts with its code, high byte first: 0x03 0xf0 is 3 * 256 +
        // 240 = 1008, policy violation. A connection refused already at the handshake passes too.
        if (ws.upgraded()
            && (frame.opcode != 8 || frame.payload.size() < 2 || uint8_t(frame.payload[0]) != 0x03
                || uint8_t(frame.payload[1]) != 0xf0))
            return u"the realtime connection was not closed with 1008"_s;
        return {};
    }

    QString fakePublishableKey(const Target &t)
    {
        Ws ws(t, "sb_publishable_anything-at-all");
        const auto frame = ws.next(10s);
        // A refusal may come at the handshake or as a close frame after it. An upgraded connection
        // that stays silent for 10 s gives opcode -1 and counts as accepted.
        if (!ws.upgraded())
            return {};
        if (frame.opcode != 8)
            return u"a made-up publishable key was accepted"_s;
        return {};
    }

    QString hugeContentLength(const Target &t)
    {
        Raw raw(t.port);
        // Only five bytes of the announced body are sent, so the 413 must come from the header
        // alone. A server that waited for the rest would give no answer, and the status would be
        // 0.
        raw.send(request(t, "POST", "/rest/v1/jobs", "Content-Length: 1000000000000000\r\n") + "{\"a\":");
        if (const int status = statusOf(raw.response()); status != 413)
            return u"answered %1 instead of 413"_s.arg(status);
        return {};
    }

    QString deepBody(const Target &t)
    {
        Raw raw(t.port);
        // `scale` can only shrink this body: 0.1 gives 50,000 brackets, while 1 and above give
        // 500,000.
        raw.send(request(t, "POST", "/rest/v1/jobs", {}, std::string(size_t(500000 * std::min(1.0, t.scale)), '[')));
        if (const int status = statusOf(raw.response(30s)); status != 400)
            return u"answered %1 instead of 400"_s.arg(status);
        return {};
    }

    QString deepFrame(const Target &t)
    {
        Ws ws(t, t.publishableKey.toStdString());
        if (!ws.upgraded())
            return u"no realtime connection"_s;
        // No particular answer to this frame is required. The heartbeat sent after it on the same
        // connection shows that both the connection and the server outlived the parsing.
        ws.sendText(std::string(500000, '['));
        ws.sendText(frame("2", "phoenix", "heartbeat", json::object()));
        if (!ws.replyTo("2", 10s))
            return u"no heartbeat reply after the deep frame"_s;
        return {};
    }

    QString manyBindings(const Target &t)
    {
        Ws ws(t, t.publishableKey.toStdString());
        json bindings = json::array();
        for (int i = 0; i < 12000; ++i)
            bindings.push_back(binding(i));
        // All the bindings go in a single join, so this tests a limit per channel; manyChannels
        // spreads its bindings over many joins instead.
        ws.sendText(
            frame("1", "realtime:many", "phx_join", json{ { "config", { { "postgres_changes", bindings } } } }));
        const auto reply = ws.replyTo("1", 10s);
        if (!reply || (*reply)["status"] != "error")
            return u"a join with 12,000 bindings was not refused"_s;
        return {};
    }

    QString manyChannels(const Target &t)
    {
        Ws ws(t, t.publishableKey.toStdString());
        // `scale` can only raise this: 0.5 still gives 2,000 channels, 2 gives 4,000. Fewer might
        // stay below the limit that the row expects to hit.
        const int channels = int(2000 * std::max(1.0, t.scale));
        for (int i = 0; i < channels; ++i) {
            const json config{ { "postgres_changes", json::array({ binding(i) }) } };
            // Each join has its own topic and reference, so none replaces an earlier channel and
            // the last reply can be picked out. Replies pile up unread during this loop and are
            // skipped later by replyTo().
            if (!ws.sendText(frame(
                    std::to_string(i), "realtime:c" + std::to_string(i), "phx_join", json{ { "config", config } })))
                return u"the server stopped taking joins"_s;
        }
        // The last join is answered (refused) once all before it were.
        const auto last = ws.replyTo(std::to_string(channels - 1), 30s);
        if (!last || (*last)["status"] != "error")
            return u"the %1th channel on one connection was not refused"_s.arg(channels);
        return {};
    }

    QString largeFramesAmongSmall(const Target &t)
    {
        Ws ws(t, t.publishableKey.toStdString());
        if (!ws.upgraded())
            return u"no realtime connection"_s;
        // Heartbeats sent back to back, every third padded to a size that is read on another thread:
        // the replies must still come in the order the heartbeats went.
        const std::string pad(200 * 1024, 'x');
        constexpr int count = 30;
        for (int i = 0; i < count; ++i) {
            // Indexes 0, 3, 6 and so on up to 27 carry the padding: 10 large frames among 20 small
            // ones.
            const json payload = i % 3 == 0 ? json{ { "pad", pad } } : json::object();
            if (!ws.sendText(frame(std::to_string(i), "phoenix", "heartbeat", payload)))
                return u"the server stopped taking frames"_s;
        }
        for (int i = 0; i < count; ++i) {
            // Uses next() and not replyTo(), which would skip replies with another reference and
            // so hide a wrong order.
            const auto reply = ws.next(10s);
            if (reply.opcode != 1)
                return u"heartbeat %1 got no reply"_s.arg(i);
            const json message = json::parse(reply.payload, nullptr, false);
            if (!message.is_array() || message.size() != 5 || message[1] != std::to_string(i))
                return u"heartbeat %1 got a reply out of order: %2"_s.arg(i).arg(QString::fromStdString(reply.payload));
        }
        return {};
    }

    QString pipelining(const Target &t)
    {
        Raw raw(t.port);
        const std::string one = request(t, "GET", "/auth/v1/health");
        std::string batch;
        // Whole requests are appended until the batch holds at least 256 KiB, so batches sent back
        // to back still form an unbroken run of valid requests.
        while (batch.size() < 256 * 1024)
            batch += one;
        // Taken before the first byte goes out, so that only growth during the flood is counted.
        const qint64 before = residentKb(t.pid);
        const size_t total = size_t(64.0 * 1024 * 1024 * t.scale);
        QElapsedTimer clock;
        clock.start();
        size_t sent = 0;
        // The server stops reading while its answers wait: sending then stalls, which is the point.
        while (sent < total && clock.elapsed() < 20000 && raw.send(batch, 2s))
            sent += batch.size();
        const qint64 grown = residentKb(t.pid) - before;
        // In kB, so the bound is 64 MiB of growth. `sent` counts only batches that went out
        // completely, so the message may name slightly less than was really sent.
        if (grown > 64 * 1024)
            return u"memory grew by %1 MB after %2 MB of pipelined requests"_s.arg(grown / 1024).arg(sent >> 20);
        return {};
    }

    QString halfHead(const Target &t)
    {
        Raw raw(t.port);
        // The blank line that would end the head is left out, so the server goes on waiting for
        // more headers.
        raw.send("GET /auth/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        QElapsedTimer clock;
        clock.start();
        // With no `done`, this returns early only when the server closes, and the clock then shows
        // how long it held on. The accepted range is from 5 s to 20 s: long enough for a slow
        // client, but not without end.
        raw.receive(20s, nullptr);
        if (!raw.closed())
            return u"half a request head was still open after 20 s"_s;
        if (clock.elapsed() < 5000)
            return u"half a request head was closed after only %1 ms"_s.arg(clock.elapsed());
        return {};
    }

    QString idleUnderLowLimit(const Target &t)
    {
        // Only the soft limit: raising a hard limit again may need a privilege the test lacks.
        rlimit old{};
        if (::prlimit(pid_t(t.pid), RLIMIT_NOFILE, nullptr, &old) != 0)
            return u"cannot read localbase's descriptor limit"_s;
        // Never above the present soft limit, which might already be lower than 256. The hard
        // limit is passed back unchanged.
        const rlimit low{ std::min<rlim_t>(256, old.rlim_cur), old.rlim_max };
        if (::prlimit(pid_t(t.pid), RLIMIT_NOFILE, &low, nullptr) != 0)
            return u"cannot lower localbase's descriptor limit"_s;
        // Held by pointer because Raw cannot be copied or moved, and a growing vector has to
        // relocate its elements.
        std::vector<std::unique_ptr<Raw>> idle;
        for (int i = 0; i < 293; ++i)
            idle.push_back(std::make_unique<Raw>(t.port));
        // Held for a while, so that the healthy client is probed while they are there.
        std::this_thread::sleep_for(3s);
        // The connections are closed before the old limit returns, so the server never has the
        // higher limit while they are still open. The row itself judges nothing: the probes made
        // meanwhile by run() do.
        idle.clear();
        ::prlimit(pid_t(t.pid), RLIMIT_NOFILE, &old, nullptr);
        return {};
    }

} // namespace

const std::vector<Row> &rows()
{
    // Built on the first call and kept for the life of the program, so references to rows stay
    // valid. The test identifies a row by its index, so the order has to stay the same between
    // calls.
    static const std::vector<Row> table{
        { "token with a number for alg", badAlgToken },
        { "realtime key that only looks publishable", fakePublishableKey },
        { "Content-Length of 10^15", hugeContentLength },
        { "500,000 nested brackets in a body", deepBody },
        { "500,000 nested brackets in a realtime frame", deepFrame },
        { "join with 12,000 filtered bindings", manyBindings },
        { "2,000 channels on one connection", manyChannels },
        { "large frames among small ones, answered in order", largeFramesAmongSmall },
        { "pipelined requests never read", pipelining },
        { "half a request head", halfHead },
        { "293 idle connections under a 256-descriptor limit", idleUnderLowLimit },
    };
    return table;
}

qint64 residentKb(qint64 pid)
{
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The line looks like "VmRSS:     12345 kB": after dropping the label and trimming, the
        // first word is 12345. A zombie has no such line and gives 0.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

bool running(qint64 pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The process name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the one that ends it. In "12 (a) b) S 1" the state letter S is two places after that one.
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

struct Healthy::Private {
    explicit Private(const LocalbaseFixture &b)
        : backend(b)
    { }
    // Only a reference, so the fixture must outlive the Healthy object; the test destroys them in
    // that order.
    const LocalbaseFixture &backend;
    QByteArray token;
    QWebSocket socket;
    QStringList delivered; // transcripts pushed to the subscription
    int probes = 0;
    bool joined = false;
};

Healthy::Healthy(const LocalbaseFixture &backend)
    : d(std::make_unique<Private>(backend))
{ }

Healthy::~Healthy() = default;

namespace {

    // Runs the event loop in slices of up to 20 ms, because the socket's signals arrive only while
    // events are processed. The condition is asked once more at the end, so a change in the last
    // slice still counts.
    bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds bound)
    {
        QDeadlineTimer deadline(bound);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

} // namespace

QString Healthy::prepare()
{
    try {
        const json session = d->backend.signUp(u"healthy@example.com"_s, u"password1"_s);
        d->token = QByteArray::fromStdString(session["access_token"].get<std::string>());
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    // The lambda holds `this` without a context object; the connection ends with the socket, which
    // Healthy owns through `d`.
    QObject::connect(&d->socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
        const json message = json::parse(text.toStdString(), nullptr, false);
        if (!message.is_array() || message.size() != 5)
            return;
        // Position 1 is the reference, and "join" is the one prepare() sends below. Replies with
        // any other status leave `joined` false, so prepare() times out and reports it.
        if (message[1] == "join" && message[4].value("status", std::string()) == "ok")
            d->joined = true;
        if (message[3] == "postgres_changes") {
            const json &record = message[4]["data"]["record"];
            if (record.is_object() && record.contains("transcript"))
                d->delivered.append(QString::fromStdString(record["transcript"].get<std::string>()));
        }
    });
    QUrl url(d->backend.url() + u"/realtime/v1/websocket"_s);
    url.setScheme(u"ws"_s);
    url.setQuery(u"vsn=2.0.0&apikey="_s
        + QString::fromUtf8(QUrl::toPercentEncoding(QString::fromUtf8(d->backend.publishableKey()))));
    d->socket.open(url);
    if (!waitUntil(
            [this] {
                return d->socket.state() == QAbstractSocket::ConnectedState;
            },
            10s))
        return u"the healthy realtime connection did not open"_s;
    const json changes = json::array({ json{ { "event", "INSERT" }, { "schema", "public" }, { "table", "jobs" } } });
    const json join = json::array({ "join",
        "join",
        "realtime:healthy",
        "phx_join",
        json{ { "config", { { "postgres_changes", changes } } }, { "access_token", d->token.toStdString() } } });
    d->socket.sendTextMessage(QString::fromStdString(join.dump()));
    if (!waitUntil(
            [this] {
                return d->joined;
            },
            10s))
        return u"the healthy client could not join"_s;
    // The binding is checked after the reply; a change made right away may come before that.
    waitUntil(
        [] {
            return false;
        },
        300ms);
    return {};
}

// Times the three steps separately against `bound` and stores the slowest in `ms`. A wrong status
// returns before its step is recorded, so a failed first step leaves `ms` untouched and run()
// records 0.
QString Healthy::probe(std::chrono::milliseconds bound, double *ms)
{
    QElapsedTimer clock;
    clock.start();
    double slowest = 0;
    const auto late = [&](const char *what) -> QString {
        slowest = std::max(slowest, double(clock.nsecsElapsed()) / 1e6);
        if (ms)
            *ms = slowest;
        // A correct answer that came too late is a failure as well. The slowest time is stored
        // before this check, so a late step still shows in the latencies.
        if (clock.elapsed() > bound.count())
            return u"%1 took %2 ms"_s.arg(QString::fromUtf8(what)).arg(clock.elapsed());
        return {};
    };
    if (const auto reply = d->backend.send("GET", u"/auth/v1/health"_s); reply.status != 200)
        return u"health answered %1"_s.arg(reply.status);
    if (QString problem = late("health"); !problem.isEmpty())
        return problem;
    clock.restart();
    if (const auto reply = d->backend.sendAs(d->token, "GET", u"/rest/v1/jobs?select=id&limit=1"_s);
        reply.status != 200)
        return u"a REST select answered %1"_s.arg(reply.status);
    if (QString problem = late("a REST select"); !problem.isEmpty())
        return problem;
    clock.restart();
    // A new number for each probe means that a delivery left over from an earlier one cannot
    // satisfy the wait below.
    const QString transcript = u"healthy-%1"_s.arg(++d->probes);
    const QByteArray body = QByteArray(R"({"transcript":")") + transcript.toUtf8() + "\"}";
    if (const auto reply = d->backend.sendAs(d->token, "POST", u"/rest/v1/jobs"_s, body); reply.status != 201)
        return u"an insert answered %1"_s.arg(reply.status);
    if (!waitUntil(
            [&] {
                return d->delivered.contains(transcript);
            },
            bound))
        return u"an insert was not delivered over realtime within %1 ms"_s.arg(bound.count());
    // The clock has run since before the insert, while waitUntil() starts counting only after its
    // answer. With a bound of 5 s, an insert of 2 s and a delivery 4 s later pass the wait but
    // fail here at 6 s.
    return late("an insert delivery");
}

Outcome run(const LocalbaseFixture &backend, Healthy &healthy, const Row &row, double scale)
{
    Outcome outcome;
    const Target target{ quint16(QUrl(backend.url()).port()), backend.publishableKey(), backend.processId(), scale };
    outcome.baselineRssKb = residentKb(target.pid);
    outcome.peakRssKb = outcome.baselineRssKb;

    std::atomic<bool> done = false;
    std::atomic<qint64> peak = outcome.baselineRssKb;
    std::thread sampler([&] {
        // The count is a backstop: 100,000 rounds of 20 ms are at least 2,000 s, after which
        // sampling ends even if `done` is never set.
        for (int i = 0; i < 100000 && !done; ++i) {
            // Loading and storing separately is enough, because this thread is the only one that
            // writes `peak`.
            peak = std::max<qint64>(peak, residentKb(target.pid));
            std::this_thread::sleep_for(20ms);
        }
    });
    QString found;
    std::thread abuser([&] {
        // `found` is a plain QString: it is written only here and read only after abuser.join(),
        // which orders the two.
        found = row.run(target);
        done = true;
    });
    // Probe while the row runs (at least once), then once more after it.
    constexpr auto bound = 5s;
    int probes = 0;
    // Ends at the first problem the healthy client meets, so that one is kept. The test on
    // `probes` makes sure of one probe even when the row finishes at once.
    while (outcome.healthy.isEmpty() && (probes == 0 || !done) && probes < 1000) {
        double ms = 0;
        outcome.healthy = healthy.probe(bound, &ms);
        outcome.latenciesMs.push_back(ms);
        ++probes;
    }
    abuser.join();
    done = true;
    sampler.join();
    outcome.abuse = found;
    outcome.peakRssKb = peak;
    outcome.alive = running(target.pid);
    // Skipped after a failure, so that the first problem is not overwritten, and when the process
    // is gone, as a probe could then only fail.
    if (outcome.healthy.isEmpty() && outcome.alive) {
        double ms = 0;
        outcome.healthy = healthy.probe(bound, &ms);
        outcome.latenciesMs.push_back(ms);
    }
    return outcome;
}

} // namespace abuse
