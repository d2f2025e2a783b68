/*
 * Cuts the bytes of standard input into lines and passes the JSON objects among them to a
 * callback. Each pump does one wait and at most one read, and keeps an unfinished line in the
 * buffer for the next call. End of input and a hard read error set the same flag, which stays set.
 */
#include "input.h"

#include <cerrno>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace standin {

Input::Input(std::function<void(const std::string &)> record, Handler handle, std::function<void(int)> die)
    : m_record(std::move(record))
    , m_handle(std::move(handle))
    , m_die(std::move(die))
{ }

void Input::pump(int timeoutMs)
{
    // poll returns at once on a closed pipe, so without this sleep a caller waiting in a loop
    // would spin.
    if (m_eof) {
        // Nothing more can arrive: just let the time pass.
        if (timeoutMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        else if (timeoutMs < 0)
            std::this_thread::sleep_for(std::chrono::hours(24));
        return;
    }
    pollfd fd{ STDIN_FILENO, POLLIN, 0 };
    const int ready = ::poll(&fd, 1, timeoutMs);
    if (ready <= 0)
        return;
    char chunk[65536];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return;
        m_eof = true;
    } else if (n == 0) {
        m_eof = true;
    } else {
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
    // With "ab\ncd" in the buffer, "ab" is handled now and "cd" waits for its newline.
    size_t start = 0;
    for (size_t nl = m_buffer.find('\n'); nl != std::string::npos; nl = m_buffer.find('\n', start)) {
        line(m_buffer.substr(start, nl - start));
        start = nl + 1;
    }
    m_buffer.erase(0, start);
    if (m_eof && !m_buffer.empty()) {
        std::string last;
        last.swap(m_buffer);
        line(last);
    }
}

void Input::line(std::string text)
{
    // Recorded before the '\r' is cut and before parsing, so blank and malformed lines are
    // recorded too.
    m_record(text);
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (text.find_first_not_of(" \t") == std::string::npos)
        return; // blank lines are ignored
    json message;
    try {
        message = json::parse(text);
    } catch (const std::exception &) {
        writeAll(STDERR_FILENO,
            "Error parsing streaming input line (type=unknown, " + std::to_string(text.size())
                + " chars): SyntaxError\n");
        m_die(1);
    }
    // Valid JSON of another kind, such as 42 or [], is dropped without a message.
    if (message.is_object())
        m_handle(message);
}

} // namespace standin
