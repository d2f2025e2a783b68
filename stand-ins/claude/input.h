#pragma once

#include "common.h"

#include <functional>
#include <string>

namespace standin {

// Standard input in stream-json: one JSON object per line. Read without blocking so that the run
// keeps serving its input (control requests, answers, further user lines) while it "works", as the
// real tool does. A line that is not JSON ends the process exactly as the real tool ends.
class Input
{
public:
    using Handler = std::function<void(const json &)>;

    // `record` sees every raw line as received; `handle` every parsed object; `die` ends the process
    // with the given exit code.
    Input(std::function<void(const std::string &)> record, Handler handle, std::function<void(int)> die);

    // Waits at most `timeoutMs` (−1: until something arrives) and handles what came.
    void pump(int timeoutMs);

    bool atEnd() const { return m_eof; }

private:
    void line(std::string text);

    std::function<void(const std::string &)> m_record;
    Handler m_handle;
    std::function<void(int)> m_die;
    std::string m_buffer;
    bool m_eof = false;
};

} // namespace standin
